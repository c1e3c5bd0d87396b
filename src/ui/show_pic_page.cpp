#include "ui/show_pic_page.h"

#include "core/runtime_error.h"
#include "form/form.h"
#include "net/run_state.h"
#include "utility/mycode.h"

#include <QOpenGLContext>
#include <QQuickWindow>
#include <QSGRendererInterface>
#include <QVBoxLayout>
#include <QWebEngineHistory>
#include <QWebEnginePage>
#include <QWebEngineProfile>
#include <QWebEngineSettings>
#include <QWebEngineView>

namespace velmora::ui {

namespace {

// The waits the engine's steps need so as not to spill onto the answer. Its start takes
// 25-45 ms of this thread (on Linux the profile returns only once the zygote has started),
// and brings more right after: its processes launched, the window's X window made anew and
// painted; in a wait of 80 ms that still delayed the next request by a few ms. The empty
// document takes about 10 ms.
constexpr qint64 kEngineStartMs = 120;
constexpr qint64 kEmptyDocumentMs = 15;
const QUrl kEmptyDocument(QStringLiteral("about:blank"));

// The engine starts only after the window is shown (in the chain's waits, or with the
// page), so the window appears without waiting for it.
QWebEngineView* browser(form::Control& web, bool create)
{
    QWidget* host = web.widget();
    if (auto* view = host->findChild<QWebEngineView*>(QString(), Qt::FindDirectChildrenOnly))
        return view;
    if (!create)
        return nullptr;
    // Without GLX or EGL Qt has no shared GL context, and the engine would crash on
    // its first view; it then draws through the software scene graph instead.
    if (const QOpenGLContext* gl = QOpenGLContext::globalShareContext(); !gl || !gl->isValid())
        QQuickWindow::setGraphicsApi(QSGRendererInterface::Software);
    auto* layout = new QVBoxLayout(host);
    layout->setContentsMargins(0, 0, 0, 0);
    auto* view = new QWebEngineView(host);
    // A profile of its own that keeps nothing on disk. Made after the view, so that it is
    // deleted after it: children go in the order they came, and a profile must outlive
    // its pages (the engine frees the page's parts wrongly otherwise).
    auto* profile = new QWebEngineProfile(host);
    auto* page = new QWebEnginePage(profile, view);
    view->setPage(page);
    view->settings()->setAttribute(QWebEngineSettings::ShowScrollBars, false);
    layout->addWidget(view);
    // A document that completes while the band is hidden is the engine's empty one, and
    // once the page is there, the empty one is nothing to go back to.
    QObject::connect(view, &QWebEngineView::loadFinished, &web, [&web, view](bool) {
        if (!web.isVisible())
            return;
        QWebEngineHistory* history = view->history();
        if (history->count() == 2 && history->itemAt(0).url() == kEmptyDocument)
            history->clear();
        emit web.documentComplete();
    });
    return view;
}

form::Control* web1()
{
    form::Form* w = form::mainForm();
    return w ? w->find(QStringLiteral("Web1")) : nullptr;
}

// One step of the engine's start; true when another may follow in this wait. An error
// (no usable engine) ends the start silently: show_pic_page meets it again on its own.
bool engine_step(EngineWaits which, qint64 expectedMs)
{
    form::Control* web = web1();
    if (!web || web->isVisible())
        return false;
    try {
        QWebEngineView* view = browser(*web, false);
        if (!view) {
            if (which != EngineWaits::Any && expectedMs < kEngineStartMs)
                return false;
            browser(*web, true);
            return true;
        }
        // The page's process starts on an empty document, which the page then replaces
        // in the same process; an empty document is no request.
        if (view->url().isEmpty() && expectedMs >= kEmptyDocumentMs)
            view->setUrl(kEmptyDocument);
    } catch (const RuntimeError&) {
    }
    return false;
}

} // namespace

void start_engine_in_waits(EngineWaits which)
{
    mycode::set_wait_work([which](qint64 expectedMs) { return engine_step(which, expectedMs); });
}

void stop_engine_in_waits()
{
    mycode::set_wait_work({});
}

void show_pic_page()
{
    stop_engine_in_waits();
    try {
        form::Form& w = *form::mainForm();
        form::Control& web = w.at(QStringLiteral("Web1"));
        form::Control& panel = w.at(QStringLiteral("Pic_kuang"));
        web.set(QStringLiteral("Width"), panel.get(QStringLiteral("ScaleWidth")));
        web.set(QStringLiteral("Height"), panel.get(QStringLiteral("ScaleHeight")));
        QWebEngineView* view = browser(web, true);
        view->setUrl(QUrl(run_state().server_url + QStringLiteral("pic_show.html")));
        web.setVisible(true);
    } catch (const RuntimeError&) {
    }
}

void web1_document_complete()
{
    // Every failure here is ignored: the page then keeps its scroll bars.
    form::Form* w = form::mainForm();
    if (!w)
        return;
    form::Control* web = w->find(QStringLiteral("Web1"));
    QWebEngineView* view = web ? browser(*web, false) : nullptr;
    if (!view)
        return;
    view->settings()->setAttribute(QWebEngineSettings::ShowScrollBars, false);
    view->page()->runJavaScript(
        QStringLiteral("if (document.body) { document.body.style.overflow = 'hidden'; }"));
}

} // namespace velmora::ui
