#pragma once
// Where every line the server writes for its operator goes: a flood of requests, refused
// connections or failures must not become a flood of lines in the journal, so each writer
// writes at most so many lines a second and counts the rest; the first line written in a
// later second is preceded by one that says how many were left out.
#include <QtGlobal>

#include <functional>
#include <mutex>
#include <string>

namespace velmora::server::log {

// One whole line, without its line end. Standard error when not set.
using Sink = std::function<void(const std::string&)>;

void write_stderr(const std::string& line);

class LineWriter {
public:
    // `left_out` makes the line that counts what was left out ("N request log lines left
    // out"); `clock` (milliseconds) is injected in tests, the wall clock otherwise.
    LineWriter(int per_second, std::function<std::string(int)> left_out,
               std::function<qint64()> clock = {});

    // Writes `line` to `sink` unless this second's lines are used up; false when left out.
    // `per_second` 0 keeps the limit the writer was made with. Safe from many threads.
    bool write(const std::string& line, const Sink& sink = {}, int per_second = 0);
    // The same without the line, for a caller that builds it only when it will be written:
    // true when a line may be written now (then the caller writes it to `sink`).
    bool admit(const Sink& sink = {}, int per_second = 0);

private:
    const int m_per_second;
    const std::function<std::string(int)> m_left_out;
    const std::function<qint64()> m_clock;
    std::mutex m_mutex;
    qint64 m_second = 0;
    int m_shown = 0;
    int m_dropped = 0;
};

} // namespace velmora::server::log
