#pragma once
// "Erase history and passwords": the user picks kinds of private data (recent connections,
// the last session, every site, the waiting transfers, the trusted identities) and each is
// erased in memory and in every file that holds it. A file is written without the data first;
// then its backup and any older copies beside it are removed, so no copy keeps what was
// erased. Kinds that can't be undone, or that cut open connections, are confirmed one by one.
#include <array>
#include <functional>
#include <string>
#include <vector>

#include "gui/state/parts_dialog.hpp"

namespace quillon::gui {

// What the erase steps reach between them.
struct EraseParts {
  UserDocuments& documents;
  AppServices& services;
  Workspace& workspace;
  DialogStack& dialogs;
};

// One erase step and the steps after it.
struct EraseStep {
  std::string question;
  std::function<void(EraseParts)> action;
};
// Runs the steps in order: a step without a question at once; a step with one asks it in an
// "Are you sure?" box ("No" the default), runs its action on Yes and, whatever the answer,
// goes on with the rest.
void erase_steps_run(EraseParts parts, std::vector<EraseStep> steps);

enum class PrivateDataKind : std::uint8_t {
  RecentConnections = 0,
  LastSession = 1,
  EverySite = 2,
  WaitingTransfers = 3,
  TrustedIdentities = 4,
};
inline constexpr std::size_t kPrivateDataKinds = 5;

// One step per ticked choice, in the table's order, with the questions that apply now: the
// last session's only while some tab is connecting or connected.
std::vector<EraseStep> clear_private_data_steps(const Workspace& workspace,
                                                const std::array<bool, kPrivateDataKinds>& ticked);

// The five actions.
void erase_recent_connections(UserDocuments& documents, AppServices& services,
                              DialogStack& dialogs);
void erase_last_session(Workspace& workspace, AppServices& services, DialogStack& dialogs);
void erase_every_site(UserDocuments& documents, AppServices& services, DialogStack& dialogs);
void erase_waiting_transfers(Workspace& workspace, AppServices& services, DialogStack& dialogs);
void erase_trusted_identities(AppServices& services, DialogStack& dialogs);

class ClearPrivateDataDialog final
    : public PartsDialog<UserDocuments, AppServices, Workspace, DialogStack> {
 public:
  std::string title() const override { return "Erase history and passwords"; }
  std::array<bool, kPrivateDataKinds>& ticked() { return ticked_; }

 private:
  bool draw(Ui& ui, UserDocuments& documents, AppServices& services, Workspace& workspace,
            DialogStack& dialogs) override;

  std::array<bool, kPrivateDataKinds> ticked_{};
};

void gui_open_clear_private_data(DialogStack& dialogs);

}  // namespace quillon::gui
