#pragma once
// The upload of services that take a file as a multipart form: one POST whose body is the
// form's head, the file's bytes read through the outbound speed limiter with progress, and
// the form's tail, with its exact length announced.
//
//   const MultipartBody form = build_multipart(fields, MultipartFile{"file", name}, names);
//   const RequestBuilder post = cloud_form_upload(ctx, url, form, request.local_path, size);
//   auto reply = co_await send_authorized_checked(ctx, post);
#include <cstdint>
#include <filesystem>
#include <string>

#include "engine/cloud/authorized_send.hpp"
#include "engine/cloud/request_bodies.hpp"
#include "engine/context.hpp"

namespace quillon::engine::cloud {

// The builder of that POST; each attempt opens the file anew. It refers to `ctx`, which must
// outlive it (the operation that sends it owns both).
RequestBuilder cloud_form_upload(const CommandContext& ctx, std::string url, MultipartBody form,
                                 std::filesystem::path local_path, std::uint64_t size);

}  // namespace quillon::engine::cloud
