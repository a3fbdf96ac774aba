#pragma once
// SecretsRedirected: every answer of the service's servers sends the client on to another
// origin with a 307, which keeps the method and the body. A sign-in or a renewal that carries
// a password, a token or a key in its body or query must not take it there.
#include <functional>

#include "conformance.hpp"

namespace quillon::engine::cloud::conformance {

// `clock` is the row's; `sign_in` connects the backend and lists its home once, which signs
// in or renews the sign-in when the stored one has expired.
void secrets_redirected(Adapter& adapter, ManualCloudClock& clock,
                        const std::function<void()>& sign_in);

}  // namespace quillon::engine::cloud::conformance
