#pragma once
// Buffers for key material, passwords and passphrases: their memory is wiped before it is
// released.
#include <cstddef>
#include <cstdint>
#include <new>
#include <string_view>
#include <vector>

namespace quillon::engine {

// Overwrites memory in a way the compiler does not optimise away.
void secure_wipe(void* data, std::size_t size) noexcept;

// Allocator that wipes every block it hands back, so that a growing vector leaves no
// copies of its contents behind.
template <class T>
struct WipingAllocator {
  using value_type = T;
  WipingAllocator() noexcept = default;
  template <class U>
  WipingAllocator(const WipingAllocator<U>&) noexcept {}
  T* allocate(std::size_t n) { return static_cast<T*>(::operator new(n * sizeof(T))); }
  void deallocate(T* p, std::size_t n) noexcept {
    secure_wipe(p, n * sizeof(T));
    ::operator delete(p);
  }
  template <class U>
  bool operator==(const WipingAllocator<U>&) const noexcept {
    return true;
  }
};

using SecretBytes = std::vector<std::uint8_t, WipingAllocator<std::uint8_t>>;

// A text holding a secret (a passphrase or the text of a key file), NUL-terminated for C
// interfaces. Unlike std::string it never keeps characters inside the object itself, so a
// move leaves nothing behind and the destructor wipes everything.
class SecretString {
 public:
  SecretString() { data_.push_back('\0'); }
  explicit SecretString(std::string_view text) {
    data_.reserve(text.size() + 1);
    data_.assign(text.begin(), text.end());
    data_.push_back('\0');
  }
  SecretString(const SecretString&) = default;
  SecretString& operator=(const SecretString&) = default;
  SecretString(SecretString&& other) noexcept : data_(std::move(other.data_)) {
    other.data_.clear();
  }
  SecretString& operator=(SecretString&& other) noexcept {
    data_ = std::move(other.data_);
    other.data_.clear();
    return *this;
  }

  std::string_view view() const {
    return data_.empty() ? std::string_view{} : std::string_view(data_.data(), data_.size() - 1);
  }
  const char* c_str() const { return data_.empty() ? "" : data_.data(); }
  std::size_t size() const { return data_.empty() ? 0 : data_.size() - 1; }
  bool empty() const { return size() == 0; }

 private:
  std::vector<char, WipingAllocator<char>> data_;
};

}  // namespace quillon::engine
