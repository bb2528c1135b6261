// The stored conversations as the page sees them: one contact's history, a
// text search across every conversation, and the deletion of one message.
#include <sqlite3.h>
#include <unistd.h>

#include <fmt/format.h>

#include <climits>

#include "base/env.hpp"
#include "gui/routes.hpp"
#include "histdb/disappear.hpp"
#include "histdb/history.hpp"
#include "histdb/media_files.hpp"

namespace wendlar::gui {

namespace {

constexpr std::size_t kMaxQueryBytes = 256;
constexpr int kMaxSearchResults = 200;
constexpr int kMediaMarkCode = 2;  // the first character of a media message

constexpr std::string_view kSearchSql =
    "SELECT contact, sent, ts_ms, text FROM messages WHERE unicode(substr(text,1,1)) <> ?1 "
    "AND text LIKE ?2 ESCAPE '\\' ORDER BY ts_ms DESC, id DESC LIMIT ?3";
constexpr std::string_view kFindMessageSql =
    "SELECT id FROM messages WHERE contact=?1 AND ts_ms=?2 AND sent=?3 AND text=?4 ORDER BY id LIMIT 1";
constexpr std::string_view kDeleteMessageSql = "DELETE FROM messages WHERE id = ?1";

struct Statement {
    sqlite3_stmt* s = nullptr;
    Statement(sqlite3* db, std::string_view sql) {
        if (sqlite3_prepare_v2(db, sql.data(), static_cast<int>(sql.size()), &s, nullptr) != SQLITE_OK) s = nullptr;
    }
    ~Statement() { sqlite3_finalize(s); }
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;
    bool bind_text(int i, std::string_view v) {
        return sqlite3_bind_text(s, i, v.data(), static_cast<int>(v.size()), SQLITE_TRANSIENT) == SQLITE_OK;
    }
    bool bind_int(int i, std::int64_t v) { return sqlite3_bind_int64(s, i, v) == SQLITE_OK; }
};

std::string message_json(const HistoryRow& row) {
    return fmt::format("\"sent\":{},\"ts\":{},\"text\":{}", row.sent ? "true" : "false", row.ts_ms,
                       json_quote(row.text));
}

// The LIKE pattern that matches the query anywhere, with '\', '%' and '_'
// standing for themselves.
std::string like_pattern(std::string_view query) {
    std::string out = "%";
    for (const char c : query) {
        if (c == '\\' || c == '%' || c == '_') out += '\\';
        out += c;
    }
    out += '%';
    return out;
}

struct DeleteRequest {
    std::string contact;
    std::int64_t ts_ms;
    bool sent;
    std::string text;
};

// Contact, ts, sent and text on the first four lines; the text is taken
// as it is and may hold line breaks itself.
std::optional<DeleteRequest> parse_delete(std::string_view body) {
    std::vector<std::string_view> pieces;
    while (pieces.size() < 3) {
        const auto nl = body.find('\n');
        if (nl == std::string_view::npos) break;
        pieces.push_back(body.substr(0, nl));
        body.remove_prefix(nl + 1);
    }
    pieces.push_back(body);
    if (pieces.size() < 2) return std::nullopt;
    const std::string_view contact = trim(pieces[0], true);
    if (contact.empty()) return std::nullopt;
    const auto ts = parse_decimal(trim(pieces[1], true));
    if (!ts) return std::nullopt;
    DeleteRequest out;
    out.contact = std::string(contact);
    // A stamp beyond the column's range names no stored message.
    out.ts_ms = *ts > static_cast<std::uint64_t>(INT64_MAX) ? -1 : static_cast<std::int64_t>(*ts);
    out.sent = pieces.size() >= 3 && trim(pieces[2], true) == "1";
    out.text = pieces.size() >= 4 ? std::string(pieces[3]) : std::string();
    return out;
}

}  // namespace

HttpResponse api_history(const HttpRequest& req) {
    const std::string_view name = contact_name_of(req.body);
    if (name.empty()) return api_error("need a contact");
    purge_expired_messages(name);
    auto rows = load_history(name);
    if (!rows) return api_error(rows.error().chain());
    std::string out = "{\"messages\":[";
    bool first = true;
    for (const auto& row : *rows) {
        if (!first) out += ',';
        first = false;
        out += '{' + message_json(row) + '}';
    }
    out += "]}";
    return json_response(std::move(out));
}

HttpResponse api_search(const HttpRequest& req) {
    const std::string_view query = trim(req.body, true);
    if (query.empty()) return json_response("{\"results\":[]}");
    if (query.size() > kMaxQueryBytes) return api_error("query too long");

    std::vector<SearchRow> rows;
    {
        HistoryLock lock = open_history_db().lock();
        Statement st(lock.db(), kSearchSql);
        int rc = SQLITE_ERROR;
        if (st.s && st.bind_int(1, kMediaMarkCode) && st.bind_text(2, like_pattern(query)) &&
            st.bind_int(3, kMaxSearchResults)) {
            while (auto row = next_search_row(st.s, &rc)) rows.push_back(std::move(*row));
        }
        // A history that cannot be read is not shown as one without matches.
        if (rc != SQLITE_DONE)
            return api_error(fmt::format("the message history cannot be searched ({})", sqlite3_errmsg(lock.db())));
    }
    std::string out = "{\"results\":[";
    for (std::size_t i = 0; i < rows.size(); ++i) {
        if (i) out += ',';
        out += fmt::format("{{\"contact\":{},{}}}", json_quote(rows[i].contact), message_json(rows[i].row));
    }
    out += "]}";
    return json_response(std::move(out));
}

HttpResponse api_message_delete(const HttpRequest& req) {
    const auto del = parse_delete(req.body);
    if (!del) return api_error("bad delete request");
    bool deleted = false;
    if (del->ts_ms >= 0) {
        HistoryLock lock = open_history_db().lock();
        Statement find(lock.db(), kFindMessageSql);
        if (find.s && find.bind_text(1, del->contact) && find.bind_int(2, del->ts_ms) &&
            find.bind_int(3, del->sent ? 1 : 0) && find.bind_text(4, del->text) && sqlite3_step(find.s) == SQLITE_ROW) {
            const std::int64_t id = sqlite3_column_int64(find.s, 0);
            Statement erase(lock.db(), kDeleteMessageSql);
            deleted = erase.s && erase.bind_int(1, id) && sqlite3_step(erase.s) == SQLITE_DONE &&
                      sqlite3_changes(lock.db()) > 0;
        }
    }
    if (deleted)
        if (auto id = media_id_of(del->text)) (void)::unlink(media_path(*id).c_str());
    return json_response(deleted ? "{\"deleted\":true}" : "{\"deleted\":false}");
}

}  // namespace wendlar::gui
