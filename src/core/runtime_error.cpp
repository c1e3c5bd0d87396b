/*
 * Carries a runtime error as a number with its text. raise() throws what make() looks up, so code
 * that detects an error needs to know the number only.
 */
#include "core/runtime_error.h"

namespace velmora {

// m_what is formatted from m_description, so that member must stay declared ahead of it. Keeping
// the UTF-8 bytes in the object lets what() return a pointer that lives as long as the error.
RuntimeError::RuntimeError(int number, QString description)
    : m_number(number), m_description(std::move(description)),
      m_what(QStringLiteral("%1: %2").arg(number).arg(m_description).toUtf8())
{}

namespace err {

RuntimeError make(int number)
{
    QString text;
    switch (number) {
    case InvalidCall: text = QStringLiteral("无效的过程调用或参数"); break;
    case Overflow: text = QStringLiteral("溢出"); break;
    case SubscriptOutOfRange: text = QStringLiteral("下标越界"); break;
    case TypeMismatch: text = QStringLiteral("类型不匹配"); break;
    case FileNotFound: text = QStringLiteral("文件未找到"); break;
    case PermissionDenied: text = QStringLiteral("没有权限"); break;
    case PathFileAccess: text = QStringLiteral("路径/文件访问错误"); break;
    case PathNotFound: text = QStringLiteral("路径未找到"); break;
    case ControlArrayElementMissing: text = QStringLiteral("控件数组元素不存在"); break;
    case NotAnArray: text = QStringLiteral("对象不是一个数组"); break;
    case ObjectRequired: text = QStringLiteral("缺少对象"); break;
    case NoSuchProperty: text = QStringLiteral("对象不支持该属性或方法"); break;
    case ClipboardBusy: text = QStringLiteral("不能打开剪贴板"); break;
    // A number not listed keeps its value and gets the general text.
    default: text = QStringLiteral("应用程序定义的错误或对象定义的错误"); break;
    }
    return RuntimeError(number, text);
}

void raise(int number)
{
    throw make(number);
}

} // namespace err
} // namespace velmora
