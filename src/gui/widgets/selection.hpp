#pragma once
// How a click changes a list's selection, shared by the lists that select rows (the queue's
// items, the message log's lines).
#include <set>

namespace quillon::gui {

// A primary click: with Ctrl the key is toggled, without it the selection becomes just the key.
template <class Key>
void selection_click(std::set<Key>& selection, const Key& key, bool ctrl) {
  if (ctrl) {
    if (selection.erase(key) == 0) selection.insert(key);
    return;
  }
  selection.clear();
  selection.insert(key);
}

// A secondary click: a key outside the selection becomes the whole selection; a key inside it
// leaves it as it is, so that a menu acts on every selected row.
template <class Key>
void selection_secondary_click(std::set<Key>& selection, const Key& key) {
  if (selection.contains(key)) return;
  selection.clear();
  selection.insert(key);
}

}  // namespace quillon::gui
