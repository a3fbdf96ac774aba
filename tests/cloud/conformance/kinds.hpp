#pragma once
// The cases about what a name holds: a folder whose only children have names the listing drops,
// and an item of the other kind at the name an operation aims at. They run through the row's
// operations (RowOps), which the suite's row gives them.
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "conformance.hpp"
#include "engine/backend.hpp"

namespace quillon::engine::cloud::conformance {

class RowOps {
 public:
  virtual Adapter& adapter() = 0;
  virtual const AdapterEntry& entry() const = 0;
  virtual CommandResult connect() = 0;
  virtual ListResult list(const Segments& folder) = 0;
  virtual CommandResult mkdir(const Segments& folder) = 0;
  virtual CommandResult rmdir(const Segments& parent, const std::string& name) = 0;
  virtual CommandResult remove(const Segments& folder, const std::vector<std::string>& files) = 0;
  virtual CommandResult rename(const Segments& from, const std::string& from_name,
                               const Segments& to, const std::string& to_name) = 0;
  virtual CommandResult upload(const Segments& folder, const std::string& name,
                               const std::string& bytes, bool make_dirs) = 0;
  // How many log lines the row has; whether an error line since `mark` passes the test (any
  // error line without one); the row's log for a failure's message.
  virtual std::size_t drain() = 0;
  virtual bool any_error_since(std::size_t mark,
                               const std::function<bool(std::string_view)>& test) = 0;
  virtual std::string log_dump() = 0;

 protected:
  ~RowOps() = default;
};

// Case::OnlyHiddenChildren: rmdir of a folder whose only children are named ".." and "a/b".
void only_hidden_children(RowOps& row);
// Case::OtherKindAtName: an upload onto a folder's name, a mkdir onto a file's and renames of
// either onto the other.
void other_kind_at_name(RowOps& row);
// Case::RemoveOtherKind: a delete of a folder's name (one holding a file, and an empty one) and
// an rmdir of a file's name.
void remove_other_kind(RowOps& row);
// Case::BelowAFile: uploads into a file's name (the folder asked for or not, one level below or
// two) and a mkdir two levels below it.
void below_a_file(RowOps& row);

}  // namespace quillon::engine::cloud::conformance
