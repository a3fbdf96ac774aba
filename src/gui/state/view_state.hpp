#pragma once
// View state owned by each view: a view keeps what only it needs between frames (a scroll
// position, a selection, a measured height) in a struct of its own, declared beside the view,
// and reaches it with `state.views.get<MyViewState>()`. The struct is made, default
// constructed, on first use and lives as long as the application state; nothing else has to
// know its type.
#include <memory>
#include <typeindex>
#include <unordered_map>

namespace quillon::gui {

class ViewStateStore {
 public:
  template <class T>
  T& get() {
    auto& slot = slots_[std::type_index(typeid(T))];
    if (!slot) slot = std::make_unique<Holder<T>>();
    return static_cast<Holder<T>*>(slot.get())->value;
  }

 private:
  struct Base {
    virtual ~Base() = default;
  };
  template <class T>
  struct Holder final : Base {
    T value{};
  };
  std::unordered_map<std::type_index, std::unique_ptr<Base>> slots_;
};

}  // namespace quillon::gui
