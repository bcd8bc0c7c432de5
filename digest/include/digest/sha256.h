// SHA-256 (FIPS 180-4), for checking the content digests the cloud store
// sends with downloads. The module has no crypto library of its own; it
// and the host HTTP library link this one. No shared state: a Sha256
// object belongs to one thread at a time; Sha256Of is safe from any thread.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

class Sha256 {
 public:
  using Digest = std::array<uint8_t, 32>;

  Sha256();
  void Update(const void* pData, size_t nLen);
  // The digest of everything updated so far; the object is spent after it.
  Digest Finish();

 private:
  void Compress(const uint8_t* pBlock);

  std::array<uint32_t, 8> m_aState;
  std::array<uint8_t, 64> m_aBlock{};
  size_t m_nBlockLen = 0;
  uint64_t m_ulTotalBytes = 0;
};

Sha256::Digest Sha256Of(const void* pData, size_t nLen);
