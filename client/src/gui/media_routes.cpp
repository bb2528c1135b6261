// Photos and videos from the page: an upload is encrypted in chunks, the
// chunks go to the relay one after the other, the header that opens them
// goes to the contact as an offline media message, and a sealed copy stays
// here for the page to show; a stored item is served opened.
#include "gui/media_routes.hpp"

#include <fmt/format.h>
#include <unistd.h>

#include "base/env.hpp"
#include "base/files.hpp"
#include "gui/routes.hpp"
#include "histdb/history.hpp"
#include "histdb/media_crypto.hpp"
#include "histdb/media_files.hpp"
#include "offline_client/offline_common.hpp"
#include "offline_client/offline_send.hpp"
#include "oskeystore/storage_key.hpp"
#include "relay_client/relay_client.hpp"
#include "settings/settings.hpp"
#include "wendlar/core/crypto.hpp"
#include "wendlar/core/media.hpp"

namespace wendlar::gui {

namespace {

constexpr std::string_view kNoRelay = "no relay configured";
constexpr std::string_view kMalformed = "malformed media request";
constexpr std::string_view kEmptyMedia = "empty media";
constexpr std::string_view kTooLarge = "media too large (max 16 MB)";
constexpr std::string_view kNotEncrypted = "could not encrypt media (too large or bad mime)";
constexpr std::string_view kNotFound = "not found";

std::string unsupported_type(std::string_view mime) {
    return fmt::format("unsupported media type '{}' (images/MP4/WebM only)", mime);
}

// Wipes the request body (the plaintext file) however the upload ends.
struct WipeOnExit {
    std::string& text;
    ~WipeOnExit() { wipe(text); }
};

HttpResponse not_found() { return plain_text(404, std::string(kNotFound)); }

std::string media_not_kept(const Error& why) {
    return "sent, but the copy kept on this device could not be saved (it will not show here again): " + why.chain();
}

}  // namespace

std::optional<MediaUpload> parse_media_upload(ByteView body) {
    ByteReader r(body);
    MediaUpload out;
    const auto name_len = r.u16();
    if (!name_len) return std::nullopt;
    const auto name = r.bytes(*name_len);
    if (!name || !is_valid_utf8(as_text(*name))) return std::nullopt;
    const auto force = r.u8();
    if (!force) return std::nullopt;
    const auto mime_len = r.u8();
    if (!mime_len) return std::nullopt;
    const auto mime = r.bytes(*mime_len);
    if (!mime || !is_valid_utf8(as_text(*mime))) return std::nullopt;
    out.contact = as_text(*name);
    out.force = *force == kMediaUploadForceOn;
    out.mime = as_text(*mime);
    out.file = r.rest();
    return out;
}

std::optional<StoredMedia> read_stored_media(std::string_view media_id) {
    auto sealed = read_file(media_path(media_id));
    if (!sealed) return std::nullopt;
    auto plain = open_at_rest(storage_key(), media_at_rest_label(media_id), *sealed);
    if (!plain) return std::nullopt;
    const SecretBytes held(std::move(*plain));
    ByteReader r(held.view());
    const auto mime_len = r.u8();
    if (!mime_len) return std::nullopt;
    const auto mime = r.bytes(*mime_len);
    if (!mime || !is_valid_utf8(as_text(*mime)) || !allowed_media_mime(as_text(*mime))) return std::nullopt;
    const ByteView rest = r.rest();
    return StoredMedia{std::string(as_text(*mime)), std::string(as_text(rest))};
}

Task<HttpResponse> api_media_send(HttpRequest req) {
    WipeOnExit wipe_body{req.body};
    std::string relay = relay_address_setting();
    if (relay.empty()) co_return api_error(kNoRelay);
    const auto upload = parse_media_upload(as_bytes(req.body));
    if (!upload) co_return api_error(kMalformed);
    if (upload->file.empty()) co_return api_error(kEmptyMedia);
    const std::string contact(upload->contact);
    const std::string mime(upload->mime);

    // Failures from here on: the needs-force reply for a missing prekey,
    // else the message.
    const auto failure = [&contact](std::string_view message) {
        return is_no_prekey(message) ? need_force_reply(contact) : api_error(message);
    };
    if (upload->file.size() > kMediaUploadMaxBytes) co_return failure(kTooLarge);
    if (!allowed_media_mime(mime)) co_return failure(unsupported_type(mime));
    // The header can only go to a contact with a pairwise root: refuse
    // before any chunk is uploaded, with the send's own words.
    if (auto known = offline_contact(contact); !known) co_return failure(known.error().message);

    auto media = encrypt_media_shared(upload->file, mime, offline_now_secs() + kMediaExpirySecs);
    if (!media) co_return failure(kNotEncrypted);

    // Each chunk is awaited before the next; the first refusal ends the upload.
    const OfflineRelaySettings settings = read_offline_relay_settings();
    for (std::uint32_t i = 0; i < media->chunks.size(); ++i) {
        auto deposited = co_await relay_deposit(
            offline_target(relay, settings, derive_media_chunk_token(media->salt, i), std::nullopt),
            std::move(media->chunks[i]));
        if (!deposited) co_return failure(media_upload_error(std::move(deposited.error())).message);
    }

    // The copy here is kept first, under an id of its own (never the
    // message id), so that the history names it before the message can
    // reach the contact; without it the page cannot show the item again,
    // and the reply says so.
    auto stored = store_new_media(mime, upload->file);
    const std::string media_id = stored ? *stored : new_media_id();
    Bytes header = encode_media_header(*media);
    auto sent = co_await offline_send(relay, contact, Bytes(header), kOfflineKindMedia, upload->force,
                                      media_marker(media_id, mime));
    wipe(header);
    if (!sent) {
        if (stored) (void)::unlink(media_path(media_id).c_str());
        co_return failure(sent.error().message);
    }
    if (!stored)
        co_return plain_json(fmt::format("{{\"id\":{},\"delivered\":{},\"warning\":{}}}", json_quote(media_id),
                                         sent->delivered, json_quote(media_not_kept(stored.error()))));
    co_return sent_reply(media_id, sent->delivered);
}

HttpResponse api_media_get(const HttpRequest& req) {
    const auto id = req.params.find("id");
    if (id == req.params.end()) return not_found();
    auto media = read_stored_media(id->second);
    if (!media) return not_found();
    HttpResponse r;
    r.headers.push_back({"Content-Type", std::move(media->mime)});
    r.headers.push_back({"X-Content-Type-Options", "nosniff"});
    r.body = std::move(media->bytes);
    return r;
}

}  // namespace wendlar::gui
