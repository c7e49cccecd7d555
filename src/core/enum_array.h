// A fixed array whose slots are addressed by an enumeration as well as by
// number, so that per-engine and per-kind tables read as engines[kind].
#pragma once

#include <array>
#include <cstddef>

namespace velquarin::core {

template <class T, class Enum, std::size_t N>
struct EnumArray : std::array<T, N> {
  using std::array<T, N>::operator[];
  constexpr T& operator[](Enum e) { return std::array<T, N>::operator[](static_cast<std::size_t>(e)); }
  constexpr const T& operator[](Enum e) const { return std::array<T, N>::operator[](static_cast<std::size_t>(e)); }
};

}  // namespace velquarin::core
