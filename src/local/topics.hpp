// topics: lists or reopens conversation threads of the history database.
#pragma once

#include "common/json.hpp"

#include <cstdint>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tavrin::local {

// The actions of a run, "list" first (the default).
inline constexpr std::string_view kTopicActions[] = {"list", "open"};

struct Topics {
    std::string action;
    std::string topic;
    std::string message;
    std::uint64_t limit = 30;
    // open only: report what would be written and to whom, writing and notifying nothing.
    bool dry_run = false;
    // open only: accept nothing but a thread named exactly by the topic.
    bool exact = false;
    // The report with "schema_version" (it is one line of JSON either way).
    bool json = false;
};

// Blocking; throws ToolError on failure, with nothing written to `out`. "list" opens the history
// database read-only; "open" opens it read-write (creating the file), appends one assistant
// message per target and notifies the messenger on 127.0.0.1:5233 (best effort, at most 1.5 s to
// connect and 1.5 s per blocked write).
void run_topics(const Topics& args, std::ostream& out);

struct TopicDescription {
    std::string_view title; // empty for a thread with no known name
    std::string_view description;
};

// The known-topic table first (earliest row wins), then the main thread ("main", "*_main"), then
// the generic description.
TopicDescription describe_topic(std::string_view thread_id);

// "%" + target with \, % and _ escaped by a backslash + "%", for LIKE ... ESCAPE '\'.
std::string contains_pattern(std::string_view target);

// The thread id the messenger knows: from the first "topic_" on, or the id unchanged.
std::string messenger_thread_id(std::string_view thread_id);

// The message posted when no text is given.
std::string greeting(std::string_view display_title, std::string_view description);

// One thread as the list reports it.
struct ThreadSummary {
    std::string_view thread_id; // the database's exact bytes
    std::int64_t message_count = 0;
    std::int64_t last_active = 0;
};

// The list output, built as rows arrive: one line `{"topics":[...]}` (`{"schema_version":1,
// "topics":[...]}` when included), each entry's members in byte order (description, last_active,
// message_count, session_id, title). Ids that are not UTF-8 are shown with U+FFFD.
class TopicListText {
public:
    explicit TopicListText(common::SchemaVersion version = common::SchemaVersion::Omitted);
    void add(const ThreadSummary& thread);
    // The whole text, line feed included; the builder is spent.
    std::string finish();

private:
    // The JSON text of one of the built-in titles and descriptions, encoded once per run.
    const std::string& constant_json(std::string_view text);

    std::string text_;
    bool first_ = true;
    std::vector<std::pair<const char*, std::string>> constants_;
};

// What "open" writes to one thread: the title it reports and the message text (the given text,
// or the greeting when that is blank).
struct OpenedMessage {
    std::string title;
    std::string content;
};
OpenedMessage opened_message(std::string_view thread_id, std::string_view message);

// The messenger's request line for a message posted to `thread_id`, line feed included.
std::string
notification_line(std::string_view thread_id, std::string_view content, std::string_view owner);

// How one opened thread is reported.
struct OpenResult {
    std::string thread_id; // the database's exact bytes
    std::string title;
    bool dispatched = false;
    std::int64_t message_id = 0;
};

// The open output: one line `{"results":[...]}`.
std::string render_open_results(const std::vector<OpenResult>& results,
                                common::SchemaVersion version = common::SchemaVersion::Omitted);

// How a topic found its thread: named exactly, as the end of "…_TOPIC", anywhere in the id, or
// not at all (the message would start a thread named after the topic).
enum class TopicMatch { Exact, Suffix, Substring, None };
std::string_view match_word(TopicMatch match);

// What a dry run of open reports for one thread.
struct PlannedMessage {
    std::string thread_id; // the database's exact bytes
    std::string title;
    TopicMatch match = TopicMatch::None;
    std::string content;
};

// The dry-run output: one line `{"dry_run":true,"results":[...]}`, each entry with `match`,
// `message`, `session_id` and `title`.
std::string render_planned_messages(const std::vector<PlannedMessage>& planned,
                                    common::SchemaVersion version = common::SchemaVersion::Omitted);

} // namespace tavrin::local
