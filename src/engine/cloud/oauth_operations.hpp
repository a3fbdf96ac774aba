#pragma once
// Services signed in through OAuth whose every operation first makes sure of a usable token
// (ShareFile, Zoho WorkDrive), on whichever family base they stand: the service derives from
// OAuthOperations<Family> and writes oauth_client(); the token step is the base's
// begin_operation, so the flows, listings and transfers run it before their first request.
//
//   class ExampleBackend final : public OAuthOperations<ListedDriveBackend> {
//     ExampleBackend() : OAuthOperations(kExampleService, CachedItem{"", "", true}) {}
//     OAuthClient oauth_client() const override;
//   };
#include <utility>

#include "engine/cloud/cloud_backend.hpp"
#include "engine/cloud/oauth.hpp"

namespace quillon::engine::cloud {

template <class Family>
class OAuthOperations : public Family {
 public:
  using Family::Family;

  // The browser sign-in's waits and browser (tests bring their own).
  void set_sign_in_settings(SignInSettings settings) { sign_in_settings_ = std::move(settings); }

 protected:
  // The service's OAuth settings (its addresses, client and scopes), read at every token step.
  virtual OAuthClient oauth_client() const = 0;

  // The token step: NotConnected (silently) without a client, else a usable token
  // (oauth_token: the stored one, a refreshed one or a browser sign-in), or its failure.
  Task<CommandResult> begin_operation(const CommandContext& ctx) override {
    if (!this->http_client()) co_return CommandResult::NotConnected;
    const OAuthClient oauth = oauth_client();
    auto token = co_await this->oauth_token(ctx, oauth, sign_in_settings_);
    co_return token ? CommandResult::Ok : token.error();
  }

  SignInSettings sign_in_settings_;
};

}  // namespace quillon::engine::cloud
