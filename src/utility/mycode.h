#pragma once
// The module mycode: the program's general procedures, each under its own name.
#include "core/codepage.h"
#include "core/escape.h"
#include "core/text_rules.h"

#include <QString>
#include <QStringList>
#include <cstdint>
#include <functional>

namespace velmora::form {
class Control;
}

namespace mycode {

using velmora::form::Control;
class VArray; // utility/varray.h: an array with bounds per dimension

// ---- HTTP exchange (http.cpp)
// One request: exactly "GET" makes a GET, anything else a form POST; the body is
// "id=" + Escape(data) on both. Status 200 gives the body in the code page, anything
// else "". Never raises.
QString XMLHttpRequest(const QString& XmlHttpMode, const QString& XmlHttpURL,
                       const QString& XmlHttpData);
// The bound of each phase of an exchange, in ms: tunables().http_phase_timeout_ms.
int http_phase_timeout_ms();
// Work the user-interface thread may do while an exchange waits for its answer, in steps.
// A step is given the wait still expected, in ms (the longer of this exchange's connect and
// the last exchange's wait, less what has passed; 0 when unknown), and returns whether it
// has more for this wait. Steps start once the request has gone out, none starts once the
// answer is in, and each wait begins them anew: the work never delays a request it comes
// before, only the handling of an answer that comes while a step runs. Empty: no work.
using WaitWork = std::function<bool(qint64 expectedMs)>;
void set_wait_work(WaitWork work);

// ---- delay and random code (delay.cpp)
void yanshi(double ys_time);
QString get_sjm(int16_t cd);

// ---- opening addresses (shell.cpp)
void op_url(const QString& url);

// ---- clipboard (clipboard.cpp)
QString get_zt_f_ng(const QString& mystr);
void data_cp(const QString& mysj);
QString get_ztb();
// How long get_ztb waits out a busy clipboard before it gives up with "", in ms:
// tunables().clipboard_busy_limit_ms; the retries are 1 ms apart.
int get_ztb_busy_limit_ms();
// The window that confirms a copy; the user interface installs it (none: no window).
using CopyConfirmation = void (*)();
void set_copy_confirmation(CopyConfirmation show);

// ---- files (files.cpp)
QString read_data(const QString& ls_url);
// Raises RuntimeError when the file cannot be written: a lost write is never silent.
void wrid_data(const QString& ls_url, const QString& sj);
QStringList read_data_byte(const QString& ls_url);
void wrid_data_byte(const QString& ls_url, const QStringList& sj);

// ---- control styling (styling.cpp)
void set_check_val(const QString& ctl_name, int16_t ctl_index_1, int16_t ctl_index_2,
                   uint8_t ctl_index_val);
void set_button_color(const QString& ctl_name, int16_t ctl_index_ks, int16_t ctl_index_js,
                      quint32 ctl_yanse);
void SetButtonColor_diandong(Control& Button, uint8_t bz, quint32 color_1, quint32 color_2);
void set_Button_ys_duo_1(const QString& ctl_name, const QString& str_one, quint32 ys_one,
                         const QString& str_all, quint32 ys_all);
void list_add_news(Control& list, const QString& str, int32_t cd);
void text_goto_di(Control& t);

// ---- drawing (drawing.cpp)
void pic_line(Control& Pic, float x1, float y1, float x2, float y2, float line_dx, quint32 ys);
void pic_wrid(Control& Pic, float x, float y, const QString& str, float dx, quint32 ys);
void pic_yuan(Control& Pic, float x, float y, float r, quint32 ys_nei, quint32 ys_wai);
void pic_fangkuai(Control& Pic, float x1, float y1, float x2, float y2, quint32 ys);

// ---- text cleaning and number lists (lists.cpp)
QString only_str(const QString& yuan_str, const QString& mubiao_str);
QString dd2345x_zhantie(const QString& data_sj, uint8_t data_moshi, int hang_cd);

// ---- draw-result parsers (parsers.cpp)
void zidian_pk10_2x(VArray& a, const QString& dstr);
void zidian_pk10_3x(VArray& a, const QString& dstr);
void zidian_pk10_4x(VArray& a, const QString& dstr);

// ---- hex-nibble decoder (decoder.cpp)
QString jiemi_china(const QString& Code);

} // namespace mycode
