#include "ui/show_pic_page.h"

#include "core/runtime_error.h"
#include "form/form.h"
#include "net/run_state.h"

#include <QVBoxLayout>
#include <QWebEnginePage>
#include <QWebEngineProfile>
#include <QWebEngineSettings>
#include <QWebEngineView>

namespace velmora::ui {

namespace {

// The engine starts only when the page is first shown, so the window appears without
// waiting for it.
QWebEngineView* browser(form::Control& web, bool create)
{
    QWidget* host = web.widget();
    if (auto* view = host->findChild<QWebEngineView*>(QString(), Qt::FindDirectChildrenOnly))
        return view;
    if (!create)
        return nullptr;
    auto* layout = new QVBoxLayout(host);
    layout->setContentsMargins(0, 0, 0, 0);
    // A profile of its own that keeps nothing on disk.
    auto* profile = new QWebEngineProfile(host);
    auto* view = new QWebEngineView(host);
    auto* page = new QWebEnginePage(profile, view);
    view->setPage(page);
    view->settings()->setAttribute(QWebEngineSettings::ShowScrollBars, false);
    view->setAccessibleName(QStringLiteral("Web1"));
    layout->addWidget(view);
    QObject::connect(view, &QWebEngineView::loadFinished, &web,
                     [&web](bool) { emit web.documentComplete(); });
    return view;
}

} // namespace

void show_pic_page()
{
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
