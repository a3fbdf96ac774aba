/*
 * Keeps a vector of raw pointers, each owning one heap-allocated item, behind an interface that
 * gives out references to the items. Items come in through emplace_back, which push_back uses too,
 * and go out through take, erase_if or clear, which free them. An item keeps its address while
 * others are added or removed, so a pointer to it outlasts a growth of the vector. Iterators do
 * not, since they wrap the vector's own. Copying a list clones every item; moving one hands over
 * the pointers.
 */
#pragma once
// The ordered items of one server group. It reads like a sequence of items (index, iterate,
// front, back) but keeps each item in an allocation of its own, so that taking an item out of
// the middle of a long group moves plain pointers (one memory move), not items.
#include <algorithm>
#include <cstddef>
#include <iterator>
#include <memory>
#include <type_traits>
#include <utility>
#include <vector>

namespace quillon::queue {

template <class Item>
class OwnedItemList {
  using Slots = std::vector<Item*>;  // owned

  // Dereferences twice, vector iterator then pointer, so loops and algorithms see Item. A const
  // vector of Item* would still give mutable items; the reference type chosen here puts the const
  // back.
  template <bool Const>
  class Iter {
    using Base =
        std::conditional_t<Const, typename Slots::const_iterator, typename Slots::iterator>;

   public:
    using iterator_category = std::random_access_iterator_tag;
    using value_type = Item;
    using difference_type = std::ptrdiff_t;
    using pointer = std::conditional_t<Const, const Item*, Item*>;
    using reference = std::conditional_t<Const, const Item&, Item&>;

    Iter() = default;
    explicit Iter(Base base) : base_(base) {}
    // A mutable iterator converts to a const one.
    template <bool C = Const, class = std::enable_if_t<C>>
    Iter(const Iter<false>& other) : base_(other.base()) {}

    reference operator*() const { return **base_; }
    pointer operator->() const { return *base_; }
    reference operator[](difference_type n) const { return *base_[n]; }
    Iter& operator++() { return ++base_, *this; }
    Iter operator++(int) { return Iter(base_++); }
    Iter& operator--() { return --base_, *this; }
    Iter operator--(int) { return Iter(base_--); }
    Iter& operator+=(difference_type n) { return base_ += n, *this; }
    Iter& operator-=(difference_type n) { return base_ -= n, *this; }
    friend Iter operator+(Iter it, difference_type n) { return it += n; }
    friend Iter operator+(difference_type n, Iter it) { return it += n; }
    friend Iter operator-(Iter it, difference_type n) { return it -= n; }
    friend difference_type operator-(const Iter& a, const Iter& b) { return a.base_ - b.base_; }
    friend bool operator==(const Iter& a, const Iter& b) { return a.base_ == b.base_; }
    friend auto operator<=>(const Iter& a, const Iter& b) { return a.base_ <=> b.base_; }

    // Lets the const conversion and take() reach the vector position underneath.
    const Base& base() const { return base_; }

   private:
    Base base_{};
  };

 public:
  using value_type = Item;
  using size_type = std::size_t;
  using iterator = Iter<false>;
  using const_iterator = Iter<true>;

  OwnedItemList() = default;
  OwnedItemList(const OwnedItemList& other) {
    for (const Item& item : other) push_back(item);
  }
  OwnedItemList& operator=(const OwnedItemList& other) {
    if (this != &other) {
      // The copy is finished before anything here is touched, so an Item that throws while copied
      // leaves this list as it was.
      OwnedItemList copy(other);
      *this = std::move(copy);
    }
    return *this;
  }
  // The source ends up without slots, so its destructor frees nothing that now belongs here.
  OwnedItemList(OwnedItemList&& other) noexcept : slots_(std::exchange(other.slots_, {})) {}
  OwnedItemList& operator=(OwnedItemList&& other) noexcept {
    // Without this test a self-move would delete its own items in clear().
    if (this != &other) {
      clear();
      slots_ = std::exchange(other.slots_, {});
    }
    return *this;
  }
  ~OwnedItemList() { clear(); }

  std::size_t size() const { return slots_.size(); }
  bool empty() const { return slots_.empty(); }
  // No bounds check: i must be below size(), and front() and back() need a list that is not empty.
  Item& operator[](std::size_t i) { return *slots_[i]; }
  const Item& operator[](std::size_t i) const { return *slots_[i]; }
  Item& front() { return *slots_.front(); }
  const Item& front() const { return *slots_.front(); }
  Item& back() { return *slots_.back(); }
  const Item& back() const { return *slots_.back(); }

  iterator begin() { return iterator(slots_.begin()); }
  iterator end() { return iterator(slots_.end()); }
  const_iterator begin() const { return const_iterator(slots_.cbegin()); }
  const_iterator end() const { return const_iterator(slots_.cend()); }

  Item& push_back(Item item) { return emplace_back(std::move(item)); }
  template <class... Args>
  Item& emplace_back(Args&&... args) {
    // The unique_ptr frees the item if the vector fails to grow; it lets go only once the slot is
    // stored.
    auto owned = std::make_unique<Item>(std::forward<Args>(args)...);
    slots_.push_back(owned.get());
    return *owned.release();
  }
  // Removes the item and gives it back.
  Item take(const_iterator position) {
    // Turns the const position into a mutable one by its offset: index 3 becomes begin() + 3. The
    // position must name an item, not end().
    const auto slot = slots_.begin() + (position.base() - slots_.cbegin());
    std::unique_ptr<Item> owned(*slot);
    slots_.erase(slot);
    return std::move(*owned);
  }
  // Removes every item for which pred holds, keeping the order of the others.
  template <class Pred>
  void erase_if(Pred&& pred) {
    // std::erase_if asks about each slot once, so no item is deleted twice and pred may have side
    // effects.
    std::erase_if(slots_, [&](Item* slot) {
      if (!pred(std::as_const(*slot))) return false;
      delete slot;
      return true;
    });
  }
  void clear() {
    for (Item* slot : slots_) delete slot;
    slots_.clear();
  }

 private:
  // No slot is null, and no two slots share an item.
  Slots slots_;
};

}  // namespace quillon::queue
