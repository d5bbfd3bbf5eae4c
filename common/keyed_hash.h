#pragma once
// A hasher with a random key of its own (SipHash-2-4), so that the layout of a hash table
// filled from outside input cannot be predicted.
#include <cstdint>
#include <string>
#include <string_view>

#include "common/ip_addr.h"

namespace torvane {

class KeyedHash {
 public:
  KeyedHash() : KeyedHash(fresh()) {}
  KeyedHash(uint64_t k0, uint64_t k1) : k0_(k0), k1_(k1) {}
  // A hasher with new random keys.
  static KeyedHash fresh();

  size_t operator()(std::string_view s) const { return bytes(s.data(), s.size()); }
  size_t operator()(const std::string& s) const { return bytes(s.data(), s.size()); }
  size_t operator()(uint32_t v) const { return bytes(&v, sizeof v); }
  size_t operator()(const IpAddr& a) const;

  uint64_t bytes(const void* data, size_t n) const;

 private:
  uint64_t k0_, k1_;
};

}  // namespace torvane
