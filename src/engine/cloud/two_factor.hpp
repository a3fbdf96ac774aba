#pragma once
// The question a drive's sign-in asks when the account needs a second factor: the current code
// of the person's authenticator app, asked through the window's questions prompt (one field,
// shown as typed). The caller decides when to ask and what to do with the code; nothing here
// sends, checks or keeps it.
//
//   auto code = co_await prompt_two_factor_code(ctx, "Filen");
//   if (!code) co_return code.error();  // Cancelled: the dialog was closed or the wait ended
#include <boost/asio/awaitable.hpp>
#include <string>
#include <string_view>

#include "engine/cloud/request.hpp"
#include "engine/events.hpp"

namespace quillon::engine::cloud {

// "Your {service} account uses two-factor authentication. Enter the code from your
// authenticator app." with the one field "Code:".
QuestionsPrompt two_factor_question(std::string_view service);

// The code as typed, trimmed of white space at both ends (digits, length and format are the
// service's to judge); Cancelled, with nothing logged, when the dialog is closed, the command is
// cancelled while it waits, or the answer is of another kind.
boost::asio::awaitable<CloudResult<std::string>> prompt_two_factor_code(const CommandContext& ctx,
                                                                        std::string_view service);

}  // namespace quillon::engine::cloud
