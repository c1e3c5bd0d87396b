#pragma once
// Small helpers shared by the fuzz targets: input bytes as UTF-16 text, and a check that
// stops the run with a message (libFuzzer keeps the input that did it).
#include <QString>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

namespace velmora::fuzz {

// Every two bytes one UTF-16 unit (little end first), so any unit, lone surrogates
// included, can be made; an odd last byte is dropped.
inline QString utf16_of(const uint8_t* data, size_t size)
{
    QString s;
    s.reserve(qsizetype(size / 2));
    for (size_t i = 0; i + 1 < size; i += 2)
        s += QChar(char16_t(data[i] | (data[i + 1] << 8)));
    return s;
}

// Reads bytes from the front of the input, for the shape of a case (modes, sizes).
class Input {
public:
    Input(const uint8_t* data, size_t size) : m_data(data), m_size(size) {}
    uint8_t byte() { return m_size ? (--m_size, *m_data++) : 0; }
    const uint8_t* data() const { return m_data; }
    size_t size() const { return m_size; }
    // The rest, or up to the first 0xFF 0xFE pair (which is skipped): two texts from one input.
    QString text_until_mark()
    {
        size_t i = 0;
        while (i + 1 < m_size && !(m_data[i] == 0xFF && m_data[i + 1] == 0xFE))
            i += 2;
        const QString s = utf16_of(m_data, i);
        const size_t used = i + 1 < m_size ? i + 2 : m_size;
        m_data += used;
        m_size -= used;
        return s;
    }
    QString rest_text()
    {
        const QString s = utf16_of(m_data, m_size);
        m_data += m_size;
        m_size = 0;
        return s;
    }

private:
    const uint8_t* m_data;
    size_t m_size;
};

[[noreturn]] inline void fail(const char* what, const char* file, int line)
{
    std::fprintf(stderr, "%s:%d: check failed: %s\n", file, line, what);
    std::abort();
}

} // namespace velmora::fuzz

#define FUZZ_CHECK(cond)                                                                           \
    do {                                                                                           \
        if (!(cond))                                                                               \
            ::velmora::fuzz::fail(#cond, __FILE__, __LINE__);                                      \
    } while (0)
