#pragma once
// The one error type of the program: a number and a description, as the users'
// platform reports its runtime errors. Error traps catch this type.
#include <QString>
#include <exception>

namespace velmora {

class RuntimeError : public std::exception {
public:
    RuntimeError(int number, QString description);
    int number() const noexcept { return m_number; }
    const QString& description() const noexcept { return m_description; }
    const char* what() const noexcept override { return m_what.constData(); }

private:
    int m_number;
    QString m_description;
    QByteArray m_what;
};

// The numbers and Chinese descriptions that the users' platform gives.
namespace err {
inline constexpr int InvalidCall = 5;
inline constexpr int Overflow = 6;
inline constexpr int SubscriptOutOfRange = 9;
inline constexpr int TypeMismatch = 13;
inline constexpr int FileNotFound = 53;
inline constexpr int PermissionDenied = 70;
inline constexpr int PathFileAccess = 75;
inline constexpr int PathNotFound = 76;
inline constexpr int ControlArrayElementMissing = 340;
inline constexpr int NotAnArray = 343;
inline constexpr int ObjectRequired = 424;
inline constexpr int NoSuchProperty = 438;
inline constexpr int ClipboardBusy = 521;

// Makes the error with its standard description.
RuntimeError make(int number);
[[noreturn]] void raise(int number);
} // namespace err

} // namespace velmora
