// topics: reports the threads of the history database, or appends an assistant message to
// threads and asks the local messenger to deliver it.
#include "local/topics.hpp"

#include "common/clock.hpp"
#include "common/env.hpp"
#include "common/error.hpp"
#include "common/json.hpp"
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
constexpr std::string_view kLookupSql =
    "SELECT session_id FROM messages WHERE session_id = ?1 OR session_id LIKE ?2 ESCAPE '\\' "
    "ORDER BY created_at DESC LIMIT 1";
constexpr std::string_view kInsertSql = "INSERT INTO messages (session_id, role, content, "
                                        "created_at) VALUES (?1, 'assistant', ?2, ?3)";

// Database failures reach the user as SQLite's own words.
[[noreturn]] void fail(const SqliteError& error) {
    throw common::ToolError(error.message);
}

template <typename T> T checked(SqliteResult<T> result) {
    if (!result) {
        fail(result.error());
    }
    return std::move(*result);
}

void checked(const std::optional<SqliteError>& error) {
    if (error) {
        fail(*error);
    }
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

void list_topics(const std::filesystem::path& db_path, std::uint64_t limit, std::ostream& out) {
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
    TopicListText text;
    while (checked(query.step()) == StepResult::Row) {
        const auto thread_id = checked(query.column_text(0));
        const auto count = checked(query.column_int64(1));
        const auto last_active = checked(query.column_int64(2));
        text.add({thread_id, count, last_active});
    }
    out << text.finish();
}

std::vector<std::string> all_threads(SqliteDb& db) {
    // Read to the end before any insert: a statement still stepping would keep the read
    // transaction open and hold back the commits the messenger is told about.
    auto query = checked(db.prepare(kAllThreadsSql));
    std::vector<std::string> threads;
    while (checked(query.step()) == StepResult::Row) {
        threads.push_back(checked(query.column_text(0)));
    }
    return threads;
}

// The most recently active thread that is or contains `target`; `target` itself when there is
// none or the lookup fails.
std::string
resolve_thread(SqliteDb& db, std::optional<SqliteStatement>& lookup, const std::string& target) {
    if (!lookup) {
        auto prepared = db.prepare(kLookupSql);
        if (!prepared) {
            return target;
        }
        lookup.emplace(std::move(*prepared));
    }
    std::string resolved = target;
    if (!lookup->bind_text(1, target) && !lookup->bind_text(2, contains_pattern(target))) {
        if (auto step = lookup->step(); step && *step == StepResult::Row) {
            if (auto found = lookup->column_text(0)) {
                resolved = std::move(*found);
            }
        }
    }
    lookup->reset();
    return resolved;
}

std::int64_t insert_message(SqliteDb& db,
                            std::optional<SqliteStatement>& insert,
                            const std::string& thread_id,
                            const std::string& content,
                            std::int64_t created_at) {
    if (!insert) {
        insert.emplace(checked(db.prepare(kInsertSql)));
    }
    checked(insert->bind_text(1, thread_id));
    checked(insert->bind_text(2, content));
    checked(insert->bind_int64(3, created_at));
    const auto step = checked(insert->step());
    insert->reset();
    if (step == StepResult::Row) {
        throw common::ToolError("the message insert returned a row");
    }
    return db.last_insert_rowid();
}

void open_topics(const std::filesystem::path& db_path, const Topics& args, std::ostream& out) {
    auto db = checked(SqliteDb::open(db_path, common::OpenMode::ReadWriteCreate));
    const auto targets =
        args.topic == "all" ? all_threads(db) : std::vector<std::string>{args.topic};
    const auto created_at = common::unix_now();
    const auto owner = common::profile_owner();

    std::optional<SqliteStatement> lookup;
    std::optional<SqliteStatement> insert;
    std::vector<OpenResult> results;
    for (const auto& target : targets) {
        const auto thread_id = resolve_thread(db, lookup, target);
        auto message = opened_message(thread_id, args.message);
        const auto message_id = insert_message(db, insert, thread_id, message.content, created_at);
        const bool dispatched = common::deliver_notification(
            common::kMessengerPort, notification_line(thread_id, message.content, owner));
        results.push_back({thread_id, std::move(message.title), dispatched, message_id});
    }
    out << render_open_results(results);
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
    std::string pattern = "%";
    for (const char c : target) {
        if (c == '\\' || c == '%' || c == '_') {
            pattern += '\\';
        }
        pattern += c;
    }
    pattern += '%';
    return pattern;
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

std::string render_open_results(const std::vector<OpenResult>& results) {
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
    return common::to_json_compact({{"results", std::move(list)}}) + "\n";
}

void run_topics(const Topics& args, std::ostream& out) {
    const auto db_path = common::history_db_path();
    if (args.action == "list") {
        list_topics(db_path, args.limit, out);
    } else if (args.action == "open") {
        open_topics(db_path, args, out);
    } else {
        throw common::ToolError("Unknown topics action: " + args.action);
    }
}

} // namespace tavrin::local
