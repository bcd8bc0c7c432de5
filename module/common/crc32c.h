// CRC-32C (Castagnoli polynomial, reflected, as used by iSCSI and ext4):
// the checksum of the local journal's records. Table-driven, one byte at a
// time; pure functions, any thread.
#pragma once

#include <cstddef>
#include <cstdint>

// The CRC of the bytes. Pass the result of an earlier call as ulCrc to go
// on over more bytes: Crc32c(b, Crc32c(a)) == Crc32c(a followed by b).
uint32_t Crc32c(const void* pData, size_t nLen, uint32_t ulCrc = 0);
