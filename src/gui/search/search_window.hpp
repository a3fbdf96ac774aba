#pragma once
// The "Find" window (command `SearchRemote`): conditions, Find and Stop, the matches of the
// server and of this computer in a table with actions on the selection, their comparison in
// mode "Both", and the "Download matches" dialog. Its model is gui/search/search_model.hpp.
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "gui/file_list/pane_parts.hpp"
#include "gui/search/search_model.hpp"

namespace quillon::gui {

// A chosen action of the results table.
enum class SearchAction : std::uint8_t {
  Download = 0,
  Upload = 1,
  Delete = 2,
  Edit = 3,
  Open = 4,
  ShowInFolder = 5,
  CopyLink = 6,
};

class SearchDialog final : public PaneDialog {
 public:
  explicit SearchDialog(SearchModel model) : model_(std::move(model)) {}
  std::string title() const override { return "Find"; }
  std::optional<std::pair<float, float>> default_size() const override { return model_.saved_size; }
  bool resizable() const override { return true; }

  SearchModel& model() { return model_; }
  const SearchComparison& comparison() const { return comparison_; }

 private:
  bool draw_pane(Ui& ui, const PaneParts& app) override;
  // Closing the window stops its searches.
  void dismiss(AppServices& services, UserDocuments& documents, Workspace& workspace,
               DialogStack& dialogs, ViewStateStore& views) override;

  SearchModel model_;
  SearchComparison comparison_;
};

// Carries out a table action on the selected rows of one side.
void search_run_action(const PaneParts& app, SearchModel& model, SearchSide side,
                       SearchAction action);

class DownloadMatchesDialog final : public PaneDialog {
 public:
  DownloadMatchesDialog(std::vector<SearchRow> rows, core::ServerPath base, std::string target)
      : rows_(std::move(rows)), base_(std::move(base)), target_(std::move(target)) {}
  std::string title() const override { return "Download matches"; }

  std::string& target() { return target_; }
  bool& all_in_one() { return all_in_one_; }
  // "Download": false while the dialog stays open (the target is not a folder).
  bool download(const PaneParts& app);

 private:
  bool draw_pane(Ui& ui, const PaneParts& app) override;

  std::vector<SearchRow> rows_;
  core::ServerPath base_;
  std::string target_;
  bool all_in_one_ = false;
  // Where the folder picker leaves its choice.
  std::shared_ptr<std::optional<std::filesystem::path>> picked_;
};

// `SearchRemote`: a new search window over the active tab.
void gui_open_remote_search(const AppServices& services, const Workspace& workspace,
                            DialogStack& dialogs);

}  // namespace quillon::gui
