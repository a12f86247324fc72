// doctor: what this machine gives the tool, and what a run would use, without using it: no
// network connection is opened and nothing is written.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <ostream>
#include <string>
#include <vector>

namespace tavrin::cli {

struct Doctor {
    bool json = false;
    bool check = false;  // fail (status 1) when any line is ✗
    bool online = false; // also try what can be reached (doctor_online.hpp)
};

// One line of the report: a check or a setting.
struct DoctorItem {
    std::string key;   // stable identifier, also the JSON "name"
    std::string title; // what the line is about, for people
    bool ok = false;
    std::string value; // what the run would use ("" when there is nothing)
    std::string hint;  // one line: where the value came from, or what to do
    // Settings only: the environment variable the value came from, or "compiled in".
    std::string source{};
};

struct DoctorReport {
    std::string version;
    std::vector<DoctorItem> checks;
    std::vector<DoctorItem> settings;
};

// Looks at the environment, the file system, PATH, the ssh client's configuration (`ssh -G`) and
// whether libcurl loads. Runs on the runtime (ssh -G is a child process with a time limit).
boost::asio::awaitable<DoctorReport> collect_doctor_report();

// "✓ title: value" or "✗ ...", each followed by its hint on an indented line.
std::string render_doctor_text(const DoctorReport& report);
// One line of JSON: {"checks":[{"hint","name","ok","title","value"}...],"schema_version":1,
// "settings":[...],"version":...}.
std::string render_doctor_json(const DoctorReport& report);

boost::asio::awaitable<void> run_doctor(const Doctor& args, std::ostream& out);

} // namespace tavrin::cli
