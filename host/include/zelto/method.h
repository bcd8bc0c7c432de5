// Reference-counted callables: the holders of MethodDetail and the Method
// handle.
//
// A Method<R(A...)> is a handle to one MethodObject<R, A...>. Copies share
// the holder; the count is atomic, so handles may be copied and destroyed on
// any thread (the host HTTP library keeps its own copies of completion
// handles and drops them on its event thread). The holder is deleted with the
// last handle. A handle built from a null function is empty; calling an empty
// handle or an invalidated holder gives the holder's default result (R()).
// The holder's other fields are set once at construction.
#pragma once

#include <atomic>
#include <cstdint>
#include <type_traits>
#include <typeinfo>
#include <utility>

namespace MethodDetail {

class MethodObjectBase {
 public:
  MethodObjectBase() = default;
  MethodObjectBase(const MethodObjectBase&) = delete;
  MethodObjectBase& operator=(const MethodObjectBase&) = delete;
  virtual ~MethodObjectBase() = default;
  virtual bool IsMethodObject() const { return true; }
  virtual bool IsValid() const { return m_bValid; }
  virtual bool Equals(const MethodObjectBase& other) const = 0;

  void AddRef() { m_nRefCount.fetch_add(1, std::memory_order_relaxed); }
  // True when this was the last reference.
  bool ReleaseRef() { return m_nRefCount.fetch_sub(1, std::memory_order_acq_rel) == 1; }
  int32_t RefCount() const { return m_nRefCount.load(std::memory_order_relaxed); }
  void Invalidate() { m_bValid = false; }

 private:
  bool m_bValid = true;
  std::atomic<int32_t> m_nRefCount{0};
};

template <class R, class... A>
class MethodObject : public MethodObjectBase {
 public:
  virtual R Invoke(A... args) = 0;
  virtual R DefaultResult() {
    if constexpr (!std::is_void_v<R>) return R();
  }
};

template <class R, class... A>
class MethodObjectFunctionBase : public MethodObject<R, A...> {
 public:
  using Function = R (*)(A...);
  explicit MethodObjectFunctionBase(Function pfn) : m_pfn(pfn) {}
  bool Equals(const MethodObjectBase& other) const override {
    if (typeid(other) != typeid(*this)) return false;
    return static_cast<const MethodObjectFunctionBase&>(other).m_pfn == m_pfn;
  }

 protected:
  Function m_pfn;
};

template <class R, class... A>
class MethodObjectFunction : public MethodObjectFunctionBase<R, A...> {
 public:
  using MethodObjectFunctionBase<R, A...>::MethodObjectFunctionBase;
  R Invoke(A... args) override { return this->m_pfn(std::forward<A>(args)...); }
};

// A function of (A1, B) with its last argument bound: a callable of (A1).
template <class R, class A1, class B>
class MethodObjectBindLast : public MethodObject<R, A1> {
 public:
  using Function = R (*)(A1, B);
  MethodObjectBindLast(Function pfn, B bound) : m_pfn(pfn), m_bound(bound) {}
  R Invoke(A1 a1) override { return m_pfn(std::forward<A1>(a1), m_bound); }
  bool Equals(const MethodObjectBase& other) const override {
    if (typeid(other) != typeid(*this)) return false;
    const auto& o = static_cast<const MethodObjectBindLast&>(other);
    return o.m_pfn == m_pfn && o.m_bound == m_bound;
  }

 private:
  Function m_pfn;
  B m_bound;
};

}  // namespace MethodDetail

template <class Sig>
class Method;

template <class R, class... A>
class Method<R(A...)> {
 public:
  using Object = MethodDetail::MethodObject<R, A...>;

  Method() = default;
  explicit Method(R (*pfn)(A...))
      : Method(pfn ? new MethodDetail::MethodObjectFunction<R, A...>(pfn) : nullptr) {}
  // Takes a new holder (reference count 0) or shares an existing one.
  explicit Method(Object* pObject) : m_pObject(pObject) {
    if (m_pObject) m_pObject->AddRef();
  }
  Method(const Method& other) : m_pObject(other.m_pObject) {
    if (m_pObject) m_pObject->AddRef();
  }
  Method(Method&& other) noexcept : m_pObject(other.m_pObject) { other.m_pObject = nullptr; }
  Method& operator=(Method other) noexcept {
    std::swap(m_pObject, other.m_pObject);
    return *this;
  }
  ~Method() { Reset(); }

  void Reset() {
    if (m_pObject && m_pObject->ReleaseRef()) delete m_pObject;
    m_pObject = nullptr;
  }
  bool IsEmpty() const { return m_pObject == nullptr; }
  explicit operator bool() const { return m_pObject != nullptr; }
  Object* Get() const { return m_pObject; }

  bool Equals(const Method& other) const {
    if (!m_pObject || !other.m_pObject) return m_pObject == other.m_pObject;
    return m_pObject->Equals(*other.m_pObject);
  }

  R operator()(A... args) const {
    if (!m_pObject) {
      if constexpr (!std::is_void_v<R>) return R();
      else return;
    }
    if (!m_pObject->IsValid()) return m_pObject->DefaultResult();
    return m_pObject->Invoke(std::forward<A>(args)...);
  }

 private:
  Object* m_pObject = nullptr;
};

// Binds the last argument of a two-argument function: BindFunctor(&f, p)
// gives a callable of the first argument that calls f(a, p).
template <class R, class A1, class B>
Method<R(A1)> BindFunctor(R (*pfn)(A1, B), std::type_identity_t<B> bound) {
  if (!pfn) return Method<R(A1)>();
  return Method<R(A1)>(new MethodDetail::MethodObjectBindLast<R, A1, B>(pfn, bound));
}
