/*
 * Computes SHA-256 over data that may arrive in pieces of any size. Update gathers bytes into a
 * 64-byte block and hands each full one to Compress, which mixes it into the eight state words;
 * Finish sends its padding through Update as well, then writes the state out. Block, fill level
 * and byte count carry over between calls, so one object serves one message.
 */
#include "digest/sha256.h"

#include <algorithm>
#include <cstring>

namespace {

constexpr uint32_t kRoundConstants[64] = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2};

// nBits must be 1 to 31: with 0 the left shift would be by 32, which is undefined. The callers use
// 2 to 25.
uint32_t RotateRight(uint32_t ulValue, int nBits) { return (ulValue >> nBits) | (ulValue << (32 - nBits)); }

uint32_t LoadBigEndian(const uint8_t* p) {
  return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | uint32_t(p[3]);
}

}  // namespace

Sha256::Sha256()
    : m_aState{0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a, 0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19} {}

void Sha256::Update(const void* pData, size_t nLen) {
  const uint8_t* p = static_cast<const uint8_t*>(pData);
  m_ulTotalBytes += nLen;
  // m_nBlockLen is below 64 whenever this loop ends. 100 bytes into an empty block compress once
  // and leave 36 waiting.
  while (nLen > 0) {
    size_t nTake = std::min(nLen, m_aBlock.size() - m_nBlockLen);
    std::memcpy(m_aBlock.data() + m_nBlockLen, p, nTake);
    m_nBlockLen += nTake;
    p += nTake;
    nLen -= nTake;
    if (m_nBlockLen == m_aBlock.size()) {
      Compress(m_aBlock.data());
      m_nBlockLen = 0;
    }
  }
}

Sha256::Digest Sha256::Finish() {
  // Taken before the padding, because the Update calls below add to m_ulTotalBytes too.
  uint64_t ulBits = m_ulTotalBytes * 8;
  // Padding: one 1 bit, zeros up to 56 bytes into a block, the bit length.
  static const uint8_t kPad[64] = {0x80};
  // The eight length bytes must end a block. With 10 bytes waiting, 46 of padding reach byte 56;
  // with 60 waiting, 60 more run on to byte 56 of the next block.
  size_t nPad = m_nBlockLen < 56 ? 56 - m_nBlockLen : 120 - m_nBlockLen;
  Update(kPad, nPad);
  uint8_t aLength[8];
  for (int i = 0; i < 8; ++i) aLength[i] = static_cast<uint8_t>(ulBits >> (56 - 8 * i));
  Update(aLength, sizeof(aLength));
  Digest aDigest;
  for (size_t i = 0; i < m_aState.size(); ++i) {
    for (int j = 0; j < 4; ++j) aDigest[4 * i + j] = static_cast<uint8_t>(m_aState[i] >> (24 - 8 * j));
  }
  return aDigest;
}

void Sha256::Compress(const uint8_t* pBlock) {
  uint32_t w[64];
  for (int i = 0; i < 16; ++i) w[i] = LoadBigEndian(pBlock + 4 * i);
  // Each later word comes from four earlier ones; sums wrap modulo 2^32, as the algorithm
  // requires.
  for (int i = 16; i < 64; ++i) {
    uint32_t s0 = RotateRight(w[i - 15], 7) ^ RotateRight(w[i - 15], 18) ^ (w[i - 15] >> 3);
    uint32_t s1 = RotateRight(w[i - 2], 17) ^ RotateRight(w[i - 2], 19) ^ (w[i - 2] >> 10);
    w[i] = w[i - 16] + s0 + w[i - 7] + s1;
  }
  uint32_t a = m_aState[0], b = m_aState[1], c = m_aState[2], d = m_aState[3];
  uint32_t e = m_aState[4], f = m_aState[5], g = m_aState[6], h = m_aState[7];
  for (int i = 0; i < 64; ++i) {
    uint32_t S1 = RotateRight(e, 6) ^ RotateRight(e, 11) ^ RotateRight(e, 25);
    uint32_t ch = (e & f) ^ (~e & g);
    uint32_t t1 = h + S1 + ch + kRoundConstants[i] + w[i];
    uint32_t S0 = RotateRight(a, 2) ^ RotateRight(a, 13) ^ RotateRight(a, 22);
    uint32_t maj = (a & b) ^ (a & c) ^ (b & c);
    uint32_t t2 = S0 + maj;
    // The order matters: each variable is read before it is overwritten, so d goes into e before
    // it takes c.
    h = g;
    g = f;
    f = e;
    e = d + t1;
    d = c;
    c = b;
    b = a;
    a = t1 + t2;
  }
  m_aState[0] += a;
  m_aState[1] += b;
  m_aState[2] += c;
  m_aState[3] += d;
  m_aState[4] += e;
  m_aState[5] += f;
  m_aState[6] += g;
  m_aState[7] += h;
}

Sha256::Digest Sha256Of(const void* pData, size_t nLen) {
  Sha256 oHash;
  oHash.Update(pData, nLen);
  return oHash.Finish();
}
