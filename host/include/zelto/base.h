// Contract of the host base library libzeltobase.so: a byte buffer, the
// packer that the store-key request and answer are written and read with,
// and the process-wide timer service.
//
// Buffer and CommonPack objects have no lock: one thread uses an object at a
// time (a codec pass owns its packer). The timer functions are thread-safe;
// the service keeps its table under its own lock and never holds that lock
// while a callback runs, so a callback may set or erase timers freely.
#pragma once

#include <cstdint>

#define ZELTO_BASE_API __attribute__((visibility("default")))

// Growable array of bytes that owns its storage.
class ZELTO_BASE_API Buffer {
 public:
  Buffer() = default;
  Buffer(const uint8_t* pData, uint32_t nLen);
  ~Buffer();
  Buffer(const Buffer&) = delete;
  Buffer& operator=(const Buffer&) = delete;
  Buffer(Buffer&& other) noexcept;
  Buffer& operator=(Buffer&& other) noexcept;

  uint32_t GetSize() const { return m_nSize; }
  // Null while the buffer is empty.
  uint8_t* GetNativeBuf() { return m_nSize ? m_pData : nullptr; }
  const uint8_t* GetNativeBuf() const { return m_nSize ? m_pData : nullptr; }
  bool IsEmpty() const { return m_nSize == 0; }

  // Hands the bytes over: the caller owns them and frees them with
  // delete[]. The buffer is empty afterwards. Null when it was empty.
  uint8_t* Detach();

  // Replace or extend the content. Fail only when the size would pass
  // 4 GiB - 1 or memory runs out; the content is then unchanged. pData may
  // be null when nLen is 0.
  bool Assign(const uint8_t* pData, uint32_t nLen);
  bool Append(const uint8_t* pData, uint32_t nLen);
  void Clear();

 private:
  uint8_t* m_pData = nullptr;
  uint32_t m_nSize = 0;
  uint32_t m_nCapacity = 0;
};

// Writes values to an output buffer and reads them from an input, with no
// framing of its own: the bytes are exactly the values in call order.
//
// Flags:
// - bNetOrder (AddWORD, AddDWORD, GetWORD, GetDWORD): true lays an integer
//   out most significant byte first (network byte order); false lays it out
//   least significant byte first. Neither depends on the machine.
// - bConsume (last flag of every Get): true moves the read position past the
//   value; false only looks at it, so the next get reads the same bytes.
// - bCopy (SetBufferIn): true makes the packer keep its own copy of the
//   input, so the caller may free its bytes at once; false makes it read the
//   caller's bytes in place, which must then outlive every get.
//
// A get that the remaining input cannot satisfy returns false, leaves its
// output untouched and consumes nothing. Output and input are independent.
class ZELTO_BASE_API CommonPack {
 public:
  CommonPack() = default;
  ~CommonPack() = default;
  CommonPack(const CommonPack&) = delete;
  CommonPack& operator=(const CommonPack&) = delete;

  // Add operations fail only when the output cannot grow (or a null pointer
  // comes with a non-zero length); nothing is added then.
  bool AddBYTE(uint8_t byValue);
  bool AddWORD(uint16_t wValue, bool bNetOrder);
  bool AddDWORD(uint32_t dwValue, bool bNetOrder);
  bool AddBuf(const uint8_t* pData, uint32_t nLen);
  // Moves the bytes added so far into buf (its old content is dropped); the
  // output starts empty again.
  bool GetBufferOut(Buffer& buf);

  // Starts reading pData[0, nLen) from its beginning; false (and an empty
  // input) for a null pointer with a non-zero length or when the copy fails.
  bool SetBufferIn(const uint8_t* pData, uint32_t nLen, bool bCopy);
  bool GetBYTE(uint8_t& byValue, bool bConsume);
  bool GetWORD(uint16_t& wValue, bool bNetOrder, bool bConsume);
  bool GetDWORD(uint32_t& dwValue, bool bNetOrder, bool bConsume);
  // Copies nLen bytes into buf (replacing its content).
  bool GetBuf(Buffer& buf, uint32_t nLen, bool bConsume);
  // Points pData at nLen bytes of the input itself (the packer's copy when
  // SetBufferIn copied): valid until the next SetBufferIn or the packer's
  // end.
  bool GetBuf(const uint8_t*& pData, uint32_t nLen, bool bConsume);
  // Bytes of input not yet consumed.
  uint32_t GetRemaining() const { return m_nInLen - m_nInPos; }

 private:
  bool Take(uint32_t nLen, bool bConsume, const uint8_t*& pAt);

  Buffer m_bufOut;
  Buffer m_bufInCopy;
  const uint8_t* m_pIn = nullptr;
  uint32_t m_nInLen = 0;
  uint32_t m_nInPos = 0;
};

// Timer service. One timer thread per process runs every callback; it starts
// with the first SetInterval and is stopped and joined at process exit.
using TimerCallback = void (*)(uint32_t nTimerId, void* pUser);

// Calls pfn(nTimerId, pUser) every nIntervalMs milliseconds, the first time
// one interval from now. A timer is named by the pair (pfn, nTimerId):
// setting an existing pair again keeps one timer and gives it the new
// interval and user pointer, counted from now. False for a null function, an
// interval of 0, or after the service has shut down.
ZELTO_BASE_API bool SetInterval(uint32_t nIntervalMs, TimerCallback pfn, void* pUser,
                                uint32_t nTimerId);

// Removes the timer (pfn, nTimerId); an unknown pair is ignored. When that
// timer's callback is running on the timer thread, the call waits until it
// has returned, so that pUser may be freed afterwards; called from inside
// that callback it removes the timer and returns at once.
ZELTO_BASE_API void EraseTimerCallback(TimerCallback pfn, uint32_t nTimerId);
