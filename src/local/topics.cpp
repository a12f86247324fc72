// topics: reports the threads of the history database, or appends an assistant message to
// threads and asks the local messenger to deliver it.
#include "local/topics.hpp"

#include "common/clock.hpp"
#include "common/environment.hpp"
#include "common/error.hpp"
#include "common/json.hpp"
#include "common/locations.hpp"
#include "common/net.hpp"
#include "common/sqlite.hpp"
#include "common/text.hpp"

#include <algorithm>
#include <limits>
#include <optional>
#include <utility>
#include <vector>

namespace tavrin::local {

namespace {

using common::JsonValue;
using common::SqliteDb;
using common::SqliteError;
using common::SqliteResult;
using common::SqliteStatement;
using common::StepResult;

struct KnownTopic {
    std::string_view fragment;
    std::string_view title;
    std::string_view description;
};

// clang-format off
constexpr KnownTopic kKnownTopics[] = {
    {"topic_1792533518662_398", "Retro Engine Lab",
     "🎮 Исследование старого игрового движка, рендер, сценарии миссий"},
    {"topic_1792416742912_542", "Living Room TV / IPTV",
     "📺 Виртуальные HLS-потоки для домашнего IPTV-плеера"},
    {"topic_1792404662096_458", "Shop Card Parser",
     "🛍️ Разбор карточек товаров интернет-магазина, решение авторизации"},
    {"topic_1792401276092_495", "Tavrin Client / Core",
     "🖥️ Настольный клиент, сквозное шифрование, резервные копии"},
    {"topic_1792618178295_104", "Tavrin Ops / DevOps",
     "⚙️ Эксплуатация, мониторинг и поддержка сервисов"},
};
// clang-format on

constexpr std::string_view kListSql = "SELECT session_id, count(*), max(created_at) FROM messages "
                                      "GROUP BY session_id ORDER BY max(created_at) DESC";
constexpr std::string_view kAllThreadsSql =
    "SELECT session_id FROM messages GROUP BY session_id ORDER BY max(created_at) DESC";
// The thread named exactly by the topic, else the most recent one whose id ends with "_" and the
// topic (the messenger's "tg_…_398" for 398), else the most recent one containing it.
constexpr std::string_view kLookupSql =
    "SELECT session_id, session_id = ?1, session_id LIKE ?3 ESCAPE '\\' FROM messages "
    "WHERE session_id = ?1 OR session_id LIKE ?2 ESCAPE '\\' "
    "ORDER BY session_id = ?1 DESC, session_id LIKE ?3 ESCAPE '\\' DESC, created_at DESC "
    "LIMIT 1";
// The threads an inexact topic could have meant, in the lookup's order of preference.
constexpr std::string_view kCandidatesSql =
    "SELECT session_id FROM messages WHERE session_id LIKE ?1 ESCAPE '\\' GROUP BY session_id "
    "ORDER BY session_id LIKE ?2 ESCAPE '\\' DESC, max(created_at) DESC LIMIT 5";
constexpr std::string_view kInsertSql = "INSERT INTO messages (session_id, role, content, "
                                        "created_at) VALUES (?1, 'assistant', ?2, ?3)";

// Database failures name the database, with SQLite's own words as the cause.
class Checked {
public:
    explicit Checked(const std::filesystem::path& db_path) : db_path_(db_path) {}

    template <typename T> T operator()(SqliteResult<T> result) const {
        if (!result) {
            fail(result.error());
        }
        return std::move(*result);
    }
    void operator()(const std::optional<SqliteError>& error) const {
        if (error) {
            fail(*error);
        }
    }

private:
    [[noreturn]] void fail(const SqliteError& error) const {
        throw common::ToolError::wrap("history database " + db_path_.string(), error.message);
    }

    const std::filesystem::path& db_path_;
};

// `target` with \, % and _ escaped by a backslash, for LIKE ... ESCAPE '\'.
std::string like_escaped(std::string_view target) {
    std::string escaped;
    for (const char c : target) {
        if (c == '\\' || c == '%' || c == '_') {
            escaped += '\\';
        }
        escaped += c;
    }
    return escaped;
}

// Thread ids are free text written by other programs; output must stay valid UTF-8, so an id that
// is not is shown with U+FFFD while the database keeps being addressed with its exact bytes.
std::string shown(std::string_view bytes) {
    return common::lossy_utf8(bytes);
}

std::string display_title(std::string_view thread_id, const TopicDescription& description) {
    return description.title.empty() ? shown(thread_id) : std::string(description.title);
}

// The JSON text of a string value, through the common writer.
std::string json_text(std::string_view text) {
    return common::to_json_compact(JsonValue(std::string(text)));
}

common::SchemaVersion schema_version_of(const Topics& args) {
    return args.json ? common::SchemaVersion::Included : common::SchemaVersion::Omitted;
}

void list_topics(const std::filesystem::path& db_path,
                 std::uint64_t limit,
                 common::SchemaVersion version,
                 std::ostream& out) {
    const Checked checked(db_path);
    auto db = checked(SqliteDb::open(db_path, common::OpenMode::ReadOnly));
    std::string sql(kListSql);
    if (limit > 0) {
        // SQLite reads a LIMIT beyond the signed 64-bit range as a real number and refuses it;
        // the largest signed value means the same thing: no practical limit.
        constexpr auto kMaxLimit =
            static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
        sql += " LIMIT " + std::to_string(std::min(limit, kMaxLimit));
    }
    auto query = checked(db.prepare(sql));
    // Tens of thousands of threads are listed in the time SQLite needs to group them, so entries
    // are written as rows arrive instead of through a document tree.
    TopicListText text(version);
    while (checked(query.step()) == StepResult::Row) {
        const auto thread_id = checked(query.column_text(0));
        const auto count = checked(query.column_int64(1));
        const auto last_active = checked(query.column_int64(2));
        text.add({thread_id, count, last_active});
    }
    out << text.finish();
}

std::vector<std::string> all_threads(SqliteDb& db, const Checked& checked) {
    auto query = checked(db.prepare(kAllThreadsSql));
    std::vector<std::string> threads;
    while (checked(query.step()) == StepResult::Row) {
        threads.push_back(checked(query.column_text(0)));
    }
    return threads;
}

struct ResolvedThread {
    std::string thread_id;
    TopicMatch match = TopicMatch::None;
};

// The LIKE pattern of "…_TOPIC"; an empty topic has no suffix to prefer: every thread ties on it.
std::string suffix_pattern(const std::string& target) {
    return target.empty() ? "%" : "%" + like_escaped("_" + target);
}

// The thread `target` names (see kLookupSql); `target` itself when no thread matches. A lookup that
// fails throws: the message must not go to a new thread named after the topic.
ResolvedThread
resolve_thread(SqliteStatement& lookup, const Checked& checked, const std::string& target) {
    checked(lookup.bind_text(1, target));
    checked(lookup.bind_text(2, contains_pattern(target)));
    checked(lookup.bind_text(3, suffix_pattern(target)));
    ResolvedThread resolved{target, TopicMatch::None};
    if (checked(lookup.step()) == StepResult::Row) {
        resolved.thread_id = checked(lookup.column_text(0));
        if (checked(lookup.column_int64(1)) != 0) {
            resolved.match = TopicMatch::Exact;
        } else if (checked(lookup.column_int64(2)) != 0) {
            resolved.match = TopicMatch::Suffix;
        } else {
            resolved.match = TopicMatch::Substring;
        }
    }
    lookup.reset();
    return resolved;
}

// Refuses a thread the topic does not name exactly, naming up to five it could have meant.
void require_exact(SqliteDb& db,
                   const Checked& checked,
                   const std::string& target,
                   const ResolvedThread& resolved) {
    if (resolved.match == TopicMatch::Exact) {
        return;
    }
    auto candidates = checked(db.prepare(kCandidatesSql));
    checked(candidates.bind_text(1, contains_pattern(target)));
    checked(candidates.bind_text(2, suffix_pattern(target)));
    std::string listed;
    while (checked(candidates.step()) == StepResult::Row) {
        listed += listed.empty() ? "" : ", ";
        listed += shown(checked(candidates.column_text(0)));
    }
    throw common::ToolError("No thread is named exactly " + shown(target),
                            {listed.empty()
                                 ? std::string("no thread id contains it; see topics --action list")
                                 : "close candidates: " + listed,
                             "pass the whole thread id with --topic, or leave out --exact"});
}

std::int64_t insert_message(SqliteDb& db,
                            SqliteStatement& insert,
                            const Checked& checked,
                            const std::string& thread_id,
                            const std::string& content,
                            std::int64_t created_at) {
    checked(insert.bind_text(1, thread_id));
    checked(insert.bind_text(2, content));
    checked(insert.bind_int64(3, created_at));
    const auto step = checked(insert.step());
    insert.reset();
    if (step == StepResult::Row) {
        throw common::ToolError("the message insert returned a row");
    }
    return db.last_insert_rowid();
}

// A named TAVRIN_HISTORY_DB that does not exist is most likely a typo: writing to the fallback
// database instead would file the message where nobody looks.
void require_configured_database(const std::filesystem::path& db_path) {
    const auto configured = common::env_var("TAVRIN_HISTORY_DB");
    if (!configured) {
        return;
    }
    const std::filesystem::path named(std::string(common::trim(*configured)));
    if (!named.empty() && named != db_path) {
        throw common::ToolError("history database " + named.string(),
                                {"TAVRIN_HISTORY_DB names a path where nothing exists",
                                 "create the database there, or correct or unset the variable"});
    }
}

void open_topics(const std::filesystem::path& db_path, const Topics& args, std::ostream& out) {
    require_configured_database(db_path);
    const Checked checked(db_path);
    auto db = checked(SqliteDb::open(db_path, common::OpenMode::ReadWriteCreate));
    const auto created_at = common::unix_now();
    const auto owner = common::profile_owner();

    // Every lookup and insert of the run is one write transaction: another writer cannot slip in
    // between a lookup and its insert, and a failure anywhere leaves no message behind. The
    // messenger hears of the messages only once they are committed.
    std::vector<OpenResult> results;
    std::vector<std::string> notifications;
    try {
        checked(db.execute("BEGIN IMMEDIATE"));
        const auto targets =
            args.topic == "all" ? all_threads(db, checked) : std::vector<std::string>{args.topic};
        auto lookup = checked(db.prepare(kLookupSql));
        auto insert = checked(db.prepare(kInsertSql));
        for (const auto& target : targets) {
            auto resolved = resolve_thread(lookup, checked, target);
            if (args.exact) {
                require_exact(db, checked, target, resolved);
            }
            auto thread_id = std::move(resolved.thread_id);
            auto message = opened_message(thread_id, args.message);
            const auto message_id =
                insert_message(db, insert, checked, thread_id, message.content, created_at);
            notifications.push_back(notification_line(thread_id, message.content, owner));
            results.push_back({std::move(thread_id), std::move(message.title), false, message_id});
        }
        checked(db.execute("COMMIT"));
    } catch (const common::ToolError& e) {
        // Nothing is committed yet; the rollback only releases the lock sooner than closing would.
        static_cast<void>(db.execute("ROLLBACK"));
        throw common::ToolError::wrap("No message was inserted", e);
    }
    for (std::size_t i = 0; i < results.size(); ++i) {
        results[i].dispatched =
            common::deliver_notification(common::kMessengerPort, notifications[i]);
    }
    out << render_open_results(results, schema_version_of(args));
}

// Resolves and reports like open, read-only: no transaction, no insert, no notification.
void plan_topics(const std::filesystem::path& db_path, const Topics& args, std::ostream& out) {
    require_configured_database(db_path);
    const Checked checked(db_path);
    auto db = checked(SqliteDb::open(db_path, common::OpenMode::ReadOnly));
    const auto targets =
        args.topic == "all" ? all_threads(db, checked) : std::vector<std::string>{args.topic};
    auto lookup = checked(db.prepare(kLookupSql));
    std::vector<PlannedMessage> planned;
    for (const auto& target : targets) {
        auto resolved = resolve_thread(lookup, checked, target);
        if (args.exact) {
            require_exact(db, checked, target, resolved);
        }
        auto message = opened_message(resolved.thread_id, args.message);
        planned.push_back({std::move(resolved.thread_id),
                           std::move(message.title),
                           resolved.match,
                           std::move(message.content)});
    }
    out << render_planned_messages(planned, schema_version_of(args));
}

} // namespace

TopicDescription describe_topic(std::string_view thread_id) {
    for (const auto& known : kKnownTopics) {
        if (thread_id.find(known.fragment) != std::string_view::npos) {
            return {known.title, known.description};
        }
    }
    if (thread_id == "main" || thread_id.ends_with("_main")) {
        return {"Основной диалог (Main)", "Общий рабочий чат"};
    }
    return {"", "Пользовательский топик"};
}

std::string contains_pattern(std::string_view target) {
    return "%" + like_escaped(target) + "%";
}

std::string messenger_thread_id(std::string_view thread_id) {
    const auto at = thread_id.find("topic_");
    return std::string(at == std::string_view::npos ? thread_id : thread_id.substr(at));
}

std::string greeting(std::string_view display_title, std::string_view description) {
    std::string text = "👋 Ветка **";
    text += display_title;
    text += "** активирована!\n\nТекущий контекст: ";
    text += description;
    text += ".\nГотов продолжить работу над этой задачей.";
    return text;
}

TopicListText::TopicListText(common::SchemaVersion version)
    : text_(version == common::SchemaVersion::Included
                ? "{\"schema_version\":" + std::to_string(common::kReportSchemaVersion) +
                      ",\"topics\":["
                : std::string("{\"topics\":[")) {}

void TopicListText::add(const ThreadSummary& thread) {
    const auto description = describe_topic(thread.thread_id);
    const auto id_json = json_text(shown(thread.thread_id));
    text_ += first_ ? "{\"description\":" : ",{\"description\":";
    first_ = false;
    text_ += constant_json(description.description);
    text_ += ",\"last_active\":";
    text_ += std::to_string(thread.last_active);
    text_ += ",\"message_count\":";
    text_ += std::to_string(thread.message_count);
    text_ += ",\"session_id\":";
    text_ += id_json;
    text_ += ",\"title\":";
    text_ += description.title.empty() ? id_json : constant_json(description.title);
    text_ += '}';
}

std::string TopicListText::finish() {
    text_ += "]}\n";
    return std::move(text_);
}

const std::string& TopicListText::constant_json(std::string_view text) {
    // Titles and descriptions come from a handful of built-in texts, told apart by address.
    for (const auto& [data, encoded] : constants_) {
        if (data == text.data()) {
            return encoded;
        }
    }
    return constants_.emplace_back(text.data(), json_text(text)).second;
}

OpenedMessage opened_message(std::string_view thread_id, std::string_view message) {
    const auto description = describe_topic(thread_id);
    auto title = display_title(thread_id, description);
    auto content = common::trim(message).empty() ? greeting(title, description.description)
                                                 : std::string(message);
    return {std::move(title), std::move(content)};
}

std::string
notification_line(std::string_view thread_id, std::string_view content, std::string_view owner) {
    return common::messenger_request(content, shown(messenger_thread_id(thread_id)), owner) + "\n";
}

std::string render_open_results(const std::vector<OpenResult>& results,
                                common::SchemaVersion version) {
    auto list = JsonValue::array();
    for (const auto& result : results) {
        list.push_back({
            {"status", "success"},
            {"session_id", shown(result.thread_id)},
            {"title", result.title},
            {"ipc_dispatched", result.dispatched},
            {"message_id", result.message_id},
        });
    }
    return common::json_report_line({{"results", std::move(list)}}, version);
}

std::string_view match_word(TopicMatch match) {
    switch (match) {
    case TopicMatch::Exact:
        return "exact";
    case TopicMatch::Suffix:
        return "suffix";
    case TopicMatch::Substring:
        return "substring";
    case TopicMatch::None:
        break;
    }
    return "none";
}

std::string render_planned_messages(const std::vector<PlannedMessage>& planned,
                                    common::SchemaVersion version) {
    auto list = JsonValue::array();
    for (const auto& entry : planned) {
        list.push_back({
            {"session_id", shown(entry.thread_id)},
            {"title", entry.title},
            {"match", match_word(entry.match)},
            {"message", entry.content},
        });
    }
    return common::json_report_line({{"dry_run", true}, {"results", std::move(list)}}, version);
}

void run_topics(const Topics& args, std::ostream& out) {
    const auto db_path = common::history_db_path();
    if (args.action == "list") {
        if (args.dry_run || args.exact) {
            throw common::ToolError("--dry-run and --exact apply to --action open only");
        }
        list_topics(db_path, args.limit, schema_version_of(args), out);
    } else if (args.action == "open" && args.dry_run) {
        plan_topics(db_path, args, out);
    } else if (args.action == "open") {
        open_topics(db_path, args, out);
    } else {
        throw common::ToolError("Unknown topics action: " + args.action);
    }
}

} // namespace tavrin::local
