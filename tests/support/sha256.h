// sha256.h - SHA-256 of a byte string, as lower-case hex: the tests pin the
// exact bytes of database files by their digests.
#ifndef VESK_SHA256_H
#define VESK_SHA256_H

#include <string>
#include <vector>

namespace vt {

std::string sha256_hex(const std::vector<unsigned char> &bytes);

} // namespace vt

#endif
