/*
 * Builds the small shared pieces of the pages: a styled title label, a white framed section whose
 * vertical layout starts with its heading, three 16 x 16 icons painted through DrawnPixmap, a
 * minimum button size, and flat speed-bar buttons. Each widget made here is created under the
 * given parent.
 */
#include "console/gui/PageKit.h"

#include <QPainter>
#include <QPainterPath>
#include <QVBoxLayout>

#include "console/gui/QtServices.h"

QLabel* PageTitle(const char* Text, QWidget* Parent)
{
    auto* l = new QLabel(Q(Text), Parent);
    l->setStyleSheet("font-size: 16px; font-weight: bold; color: #1d3f66;");
    return l;
}

// Returns the frame with a QVBoxLayout already set, holding only the heading; BuildFrame in the
// settings pages casts layout() back to QVBoxLayout and appends to it. The style sheet picks the
// frame by its object name (HeadingName plus Frame), so the border does not spread to its child
// widgets.
QFrame* PageSection(const char* Heading, const char* HeadingName, QWidget* Parent)
{
    auto* f = new QFrame(Parent);
    f->setObjectName(QString::fromLatin1(HeadingName) + "Frame");
    f->setStyleSheet(QString("#%1Frame { background: white; border: 1px solid #c9d3df; border-radius: 4px; }")
                         .arg(QString::fromLatin1(HeadingName)));
    auto* l = new QVBoxLayout(f);
    l->setContentsMargins(16, 12, 16, 16);
    l->setSpacing(10);
    auto* h = new QLabel(Q(Heading), f);
    h->setObjectName(QString::fromLatin1(HeadingName));
    h->setStyleSheet("font-weight: bold; color: #1d3f66; font-size: 14px; border: none;");
    l->addWidget(h);
    return f;
}

namespace {

// A filled circle inset by half a pixel, a white 9 x 2 bar across its middle (x 3.5 to 12.5, y 7
// to 9), and for Plus a 2 x 9 bar down it (x 7 to 9), which makes the cross.
QIcon Sign(const QColor& Colour, bool Plus)
{
    return QIcon(DrawnPixmap(16, 16, [&](QPainter& p) {
        p.setPen(Qt::NoPen);
        p.setBrush(Colour);
        p.drawEllipse(QRectF(0.5, 0.5, 15, 15));
        p.setBrush(Qt::white);
        p.drawRect(QRectF(3.5, 7, 9, 2));
        if (Plus) p.drawRect(QRectF(7, 3.5, 2, 9));
    }));
}

}  // namespace

QIcon PlusIcon() { return Sign(QColor(0x2e, 0x9e, 0x4a), true); }
QIcon MinusIcon() { return Sign(QColor(0xd0, 0x3a, 0x3a), false); }

QIcon FolderIcon()
{
    return QIcon(DrawnPixmap(16, 16, [](QPainter& p) {
        p.setPen(QPen(QColor(0xb0, 0x84, 0x1c), 1));
        p.setBrush(QColor(0xf2, 0xc0, 0x4c));
        QPainterPath path;
        path.moveTo(1.5, 3.5);
        path.lineTo(6, 3.5);
        path.lineTo(7.5, 5);
        path.lineTo(14.5, 5);
        path.lineTo(14.5, 13.5);
        path.lineTo(1.5, 13.5);
        path.closeSubpath();
        p.drawPath(path);
    }));
}

void StylePrimaryButton(QWidget* Button)
{
    Button->setMinimumSize(110, 32);
}

// Parent must not be null, because its style supplies the standard icon.
QToolButton* SpeedBarButton(QWidget* Parent, const char* Name, const char* Caption, const char* Hint,
                            QStyle::StandardPixmap Icon)
{
    auto* b = new QToolButton(Parent);
    b->setObjectName(Name);
    b->setText(Q(Caption));
    b->setToolTip(Q(Hint));
    b->setIcon(Parent->style()->standardIcon(Icon));
    b->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
    b->setAutoRaise(true);
    return b;
}
