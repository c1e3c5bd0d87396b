// What a screen reader meets in a table-built window: the controls in the order a sighted
// user reads them, top to bottom and, within a row, left to right; and nothing of the
// controls that lie outside the window or under another control, which nobody sees.
#include "form/form.h"

#include <QAccessible>
#include <QAccessibleWidget>
#include <QLabel>
#include <algorithm>

namespace velmora::form {

namespace {

const char* const kUnseen = "velmoraUnseen";
const char* const kReadingContainer = "velmoraReadingContainer";

// The control's area in the window's coordinates.
QRect inWindow(const QWidget* w)
{
    return QRect(w->mapTo(w->window(), QPoint(0, 0)), w->size());
}

// Whether nobody can see the control: it lies outside the window, or it is a label
// (drawn beneath the windowed controls) wholly within a windowed sibling on show.
bool outOfSight(const QWidget* w)
{
    if (!inWindow(w).intersects(w->window()->rect()))
        return true;
    if (!qobject_cast<const QLabel*>(w) || !w->parentWidget())
        return false;
    for (QObject* o : w->parentWidget()->children()) {
        auto* other = qobject_cast<QWidget*>(o);
        if (other && other != w && !qobject_cast<QLabel*>(other) && !other->isHidden() &&
            other->geometry().contains(w->geometry()))
            return true;
    }
    return false;
}

// The child widgets of a container on show that can be seen, in reading order: rows top to
// bottom, a row being the controls that begin above the bottom of its first one, each
// row left to right.
QList<QWidget*> readingOrder(const QWidget* container)
{
    QList<QWidget*> all;
    for (QObject* o : container->children())
        if (auto* w = qobject_cast<QWidget*>(o);
            w && !w->isWindow() && !w->isHidden() && !outOfSight(w))
            all << w;
    std::stable_sort(all.begin(), all.end(),
                     [](const QWidget* a, const QWidget* b) { return a->y() < b->y(); });
    QList<QWidget*> out;
    for (qsizetype first = 0; first < all.size();) {
        const int bottom = all[first]->geometry().bottom();
        qsizetype end = first + 1;
        while (end < all.size() && all[end]->y() <= bottom)
            ++end;
        QList<QWidget*> row = all.mid(first, end - first);
        std::stable_sort(row.begin(), row.end(),
                         [](const QWidget* a, const QWidget* b) { return a->x() < b->x(); });
        out << row;
        first = end;
    }
    return out;
}

// A container read in reading order.
class ReadingContainer : public QAccessibleWidget {
public:
    ReadingContainer(QWidget* w, QAccessible::Role role) : QAccessibleWidget(w, role) {}
    int childCount() const override { return int(readingOrder(widget()).size()); }
    QAccessibleInterface* child(int index) const override
    {
        const QList<QWidget*> order = readingOrder(widget());
        if (index < 0 || index >= order.size())
            return nullptr;
        return QAccessible::queryAccessibleInterface(order[index]);
    }
    int indexOfChild(const QAccessibleInterface* child) const override
    {
        if (!child)
            return -1;
        return int(readingOrder(widget()).indexOf(qobject_cast<QWidget*>(child->object())));
    }
};

// A control nobody sees: present for the focus it may take, but with nothing to read.
class Unseen : public QAccessibleWidget {
public:
    explicit Unseen(QWidget* w) : QAccessibleWidget(w, QAccessible::Client) {}
    QString text(QAccessible::Text) const override { return QString(); }
    QAccessible::State state() const override
    {
        QAccessible::State s = QAccessibleWidget::state();
        s.invisible = true;
        s.offscreen = true;
        return s;
    }
    int childCount() const override { return 0; }
    QAccessibleInterface* child(int) const override { return nullptr; }
    int indexOfChild(const QAccessibleInterface*) const override { return -1; }
};

QAccessibleInterface* factory(const QString& className, QObject* object)
{
    auto* w = qobject_cast<QWidget*>(object);
    // Asked once per class of the object, most derived first: answer at the first.
    if (!w || className != QLatin1String(object->metaObject()->className()))
        return nullptr;
    if (w->property(kUnseen).toBool())
        return new Unseen(w);
    if (w->property(kReadingContainer).toBool())
        return new ReadingContainer(w, w->isWindow() ? QAccessible::Window : QAccessible::Pane);
    return nullptr;
}

} // namespace

void Form::prepareReading()
{
    QAccessible::installFactory(&factory);
    std::vector<QWidget*> marked{this};
    setProperty(kReadingContainer, true);
    for (const auto& c : m_controls) {
        QWidget* w = c->widget();
        if (!w)
            continue;
        if (auto* box = c->pictureBox()) {
            box->client()->setProperty(kReadingContainer, true);
            marked.push_back(box->client());
        }
        if (outOfSight(w)) {
            w->setProperty(kUnseen, true);
            marked.push_back(w);
        }
    }
    // An interface made before (a reader listened while the window was built) is
    // dropped, so that the next one comes from the factory above.
    for (QWidget* w : marked) {
        QAccessibleInterface* made = QAccessible::queryAccessibleInterface(w);
        if (made && !dynamic_cast<Unseen*>(made) && !dynamic_cast<ReadingContainer*>(made))
            QAccessible::deleteAccessibleInterface(QAccessible::uniqueId(made));
    }
}

} // namespace velmora::form
