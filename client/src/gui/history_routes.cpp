// The stored conversations as the page sees them: one contact's history, the
// messages stored since a given one (what every open page reads to show each
// message once, whoever polled or sent it), a text search across every
// conversation, and the deletion of one message. None of them shows a
// message past its contact's timer.
#include <fmt/format.h>
#include <sqlite3.h>
#include <unistd.h>

#include <climits>
#include <map>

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
// The most rows one feed reply carries; the page asks again for the rest.
constexpr int kMaxFeedRows = 200;

constexpr std::string_view kConversationSql =
    "SELECT id, sent, ts_ms, text FROM messages WHERE contact = ?1 ORDER BY ts_ms ASC, id ASC";
constexpr std::string_view kFeedSql =
    "SELECT id, contact, sent, ts_ms, text FROM messages WHERE id > ?1 ORDER BY id ASC LIMIT ?2";
constexpr std::string_view kLastIdSql = "SELECT COALESCE(MAX(id), 0) FROM messages";
constexpr std::string_view kContactsSql = "SELECT DISTINCT contact FROM messages";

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

// A stored message with its row id, which no other message of any contact
// shares and none after it reuses.
struct IdRow {
    std::int64_t id = 0;
    std::string contact;
    HistoryRow row;
};

std::string id_row_json(const IdRow& r, bool with_contact) {
    std::string out = fmt::format("{{\"id\":{},", r.id);
    if (with_contact) out += fmt::format("\"contact\":{},", json_quote(r.contact));
    return out + message_json(r.row) + '}';
}

// Reads the columns id, [contact,] sent, ts_ms, text of every row; false
// when the statement did not run to its end.
bool read_id_rows(sqlite3_stmt* st, bool with_contact, std::vector<IdRow>& out) {
    int rc;
    while ((rc = sqlite3_step(st)) == SQLITE_ROW) {
        IdRow r;
        int col = 0;
        r.id = sqlite3_column_int64(st, col++);
        if (with_contact) {
            const auto* c = reinterpret_cast<const char*>(sqlite3_column_text(st, col));
            r.contact.assign(c ? c : "", static_cast<std::size_t>(sqlite3_column_bytes(st, col)));
            ++col;
        }
        r.row.sent = sqlite3_column_int64(st, col++) != 0;
        r.row.ts_ms = sqlite3_column_int64(st, col++);
        const auto* t = reinterpret_cast<const char*>(sqlite3_column_text(st, col));
        r.row.text.assign(t ? t : "", static_cast<std::size_t>(sqlite3_column_bytes(st, col)));
        out.push_back(std::move(r));
    }
    return rc == SQLITE_DONE;
}

// Each contact's expiry, read once per request.
class Expiry {
public:
    bool expired(std::string_view contact, std::int64_t ts_ms) {
        auto it = before_.find(contact);
        if (it == before_.end()) it = before_.emplace(std::string(contact), expired_before_ms(contact)).first;
        return it->second && ts_ms < *it->second;
    }

private:
    std::map<std::string, std::optional<std::int64_t>, std::less<>> before_;
};

// Runs the purge of every conversation in the history, so that a reader
// across all of them finds nothing past its timer.
void purge_every_conversation() {
    std::vector<std::string> contacts;
    {
        HistoryLock lock = open_history_db().lock();
        Statement st(lock.db(), kContactsSql);
        if (st.s)
            while (sqlite3_step(st.s) == SQLITE_ROW) {
                const auto* c = reinterpret_cast<const char*>(sqlite3_column_text(st.s, 0));
                contacts.emplace_back(c ? c : "", static_cast<std::size_t>(sqlite3_column_bytes(st.s, 0)));
            }
    }
    for (const auto& c : contacts) purge_expired_messages(c);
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
    std::vector<IdRow> rows;
    {
        HistoryLock lock = open_history_db().lock();
        Statement st(lock.db(), kConversationSql);
        // A conversation that cannot be read whole is not shown in part.
        if (!st.s || !st.bind_text(1, name) || !read_id_rows(st.s, false, rows))
            return api_error(fmt::format("the message history cannot be read ({})", sqlite3_errmsg(lock.db())));
    }
    std::string out = "{\"messages\":[";
    for (std::size_t i = 0; i < rows.size(); ++i) {
        if (i) out += ',';
        out += id_row_json(rows[i], false);
    }
    out += "]}";
    return json_response(std::move(out));
}

HttpResponse api_feed(const HttpRequest& req) {
    const std::string_view after_text = trim(req.body, true);
    std::vector<IdRow> rows;
    std::int64_t last = 0;
    {
        HistoryLock lock = open_history_db().lock();
        if (after_text.empty()) {
            // Where a page starts: after everything stored so far.
            Statement st(lock.db(), kLastIdSql);
            if (!st.s || sqlite3_step(st.s) != SQLITE_ROW)
                return api_error(fmt::format("the message history cannot be read ({})", sqlite3_errmsg(lock.db())));
            return json_response(fmt::format("{{\"last\":{},\"messages\":[]}}", sqlite3_column_int64(st.s, 0)));
        }
        const auto after = parse_decimal(after_text, INT64_MAX);
        if (!after) return api_error("bad feed request");
        last = static_cast<std::int64_t>(*after);
        Statement st(lock.db(), kFeedSql);
        if (!st.s || !st.bind_int(1, last) || !st.bind_int(2, kMaxFeedRows) || !read_id_rows(st.s, true, rows))
            return api_error(fmt::format("the message history cannot be read ({})", sqlite3_errmsg(lock.db())));
    }
    if (!rows.empty()) last = rows.back().id;
    Expiry expiry;
    std::string out = fmt::format("{{\"last\":{},\"more\":{},\"messages\":[", last,
                                  rows.size() == static_cast<std::size_t>(kMaxFeedRows) ? "true" : "false");
    bool first = true;
    for (const auto& r : rows) {
        if (expiry.expired(r.contact, r.row.ts_ms)) continue;
        if (!first) out += ',';
        first = false;
        out += id_row_json(r, true);
    }
    out += "]}";
    return json_response(std::move(out));
}

HttpResponse api_search(const HttpRequest& req) {
    const std::string_view query = trim(req.body, true);
    if (query.empty()) return json_response("{\"results\":[]}");
    if (query.size() > kMaxQueryBytes) return api_error("query too long");

    // Expired messages go first, so that they neither show nor take the
    // places of younger ones among the results.
    purge_every_conversation();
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
    // A purge that could not delete still leaves nothing past its timer shown.
    Expiry expiry;
    std::string out = "{\"results\":[";
    bool first = true;
    for (const auto& r : rows) {
        if (expiry.expired(r.contact, r.row.ts_ms)) continue;
        if (!first) out += ',';
        first = false;
        out += fmt::format("{{\"contact\":{},{}}}", json_quote(r.contact), message_json(r.row));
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
