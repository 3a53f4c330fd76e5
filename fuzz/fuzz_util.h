// SPDX-License-Identifier: MIT
// Shared by the fuzz targets: reading the input in pieces.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

class Input {
 public:
  Input(const uint8_t* data, size_t size) : p_(data), left_(size) {}
  size_t left() const { return left_; }
  uint8_t byte() {
    if (left_ == 0) return 0;
    --left_;
    return *p_++;
  }
  uint16_t u16() { return static_cast<uint16_t>(byte() | (byte() << 8)); }
  // A piece whose length comes first (two bytes), cut to what is left.
  std::string piece(size_t limit) {
    size_t n = u16();
    if (n > limit) n = limit;
    if (n > left_) n = left_;
    std::string s(reinterpret_cast<const char*>(p_), n);
    p_ += n;
    left_ -= n;
    return s;
  }
  std::string rest() {
    std::string s(reinterpret_cast<const char*>(p_), left_);
    p_ += left_;
    left_ = 0;
    return s;
  }

 private:
  const uint8_t* p_;
  size_t left_;
};
