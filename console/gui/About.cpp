/*
 * Builds the About box entirely in code. The pictures are painted at run time, and the labels take
 * the maker's name, site and support address from shared constants. The file version is read from
 * the running program. ShowAboutBox makes the box on the stack and shows it through the
 * replaceable ShowModal hook, so the box is freed as soon as that hook returns.
 */
#include "console/gui/About.h"

#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPushButton>
#include <QVBoxLayout>

#include "console/SettingsPages.h"
#include "console/gui/QtServices.h"
#include "platform/VersionNote.h"

namespace {

// The widget texts here are UTF-8 literals, which this turns into QString.
QString Q(const char* Utf8) { return QString::fromUtf8(Utf8); }

// The maker's word mark, 128 x 40: drawn, so the program needs no image files.
QPixmap MakerMark()
{
    // A white polygon on a blue rounded square comes first. The maker's name follows in bold upper
    // case, in the 92 pixels from x 36 to the right edge at 128.
    return DrawnPixmap(128, 40, [](QPainter& p) {
        p.setPen(Qt::NoPen);
        p.setBrush(QColor(0x1d, 0x5a, 0x9c));
        p.drawRoundedRect(QRectF(1, 5, 30, 30), 6, 6);
        p.setBrush(Qt::white);
        QPolygonF k;
        k << QPointF(9, 11) << QPointF(14, 11) << QPointF(14, 18) << QPointF(20, 11) << QPointF(26, 11)
          << QPointF(18.5, 20) << QPointF(26, 29) << QPointF(20, 29) << QPointF(14, 22) << QPointF(14, 29)
          << QPointF(9, 29);
        p.drawPolygon(k);
        QFont f;
        f.setFamilies({"DejaVu Sans", "Noto Sans"});
        f.setPixelSize(16);
        f.setBold(true);
        f.setLetterSpacing(QFont::AbsoluteSpacing, 0.5);
        p.setFont(f);
        p.setPen(QColor(0x10, 0x35, 0x5f));
        p.drawText(QRectF(36, 0, 92, 40), Qt::AlignVCenter | Qt::AlignLeft, QString::fromUtf8(cMakerName).toUpper());
    });
}

// The product's picture, 158 x 158: the shield of the window icon, drawn at this size.
QPixmap ProductPicture()
{
    return DrawnPixmap(158, 158, [](QPainter& p) {
        p.setPen(Qt::NoPen);
        p.setBrush(QColor(0xee, 0xf3, 0xf9));
        p.drawEllipse(QRectF(2, 2, 154, 154));
        // Centres the shield scaled 1.9 times: the shield's point (32, 32) lands at 79 - 60.8 +
        // 60.8 = 79, the middle of the 158-pixel picture.
        p.translate(79 - 32 * 1.9, 79 - 32 * 1.9);
        p.scale(1.9, 1.9);
        PaintShield(p);
    });
}

}  // namespace

std::function<int(TfrmAbout&)>& TfrmAbout::ShowModal()
{
    // A function-local static, so a test's replacement stays in force for every later box until it
    // is set back; the default runs the dialog's own event loop.
    static std::function<int(TfrmAbout&)> show = [](TfrmAbout& Box) { return Box.exec(); };
    return show;
}

TfrmAbout::TfrmAbout(QWidget* Parent) : QDialog(Parent)
{
    setObjectName("frmAbout");
    setWindowTitle(Q("關於..."));
    setWindowFlags(Qt::Dialog | Qt::MSWindowsFixedSizeDialogHint | Qt::WindowTitleHint | Qt::WindowCloseButtonHint);
    setAttribute(Qt::WA_StyledBackground, true);
    setStyleSheet("#frmAbout { background: white; } QLabel { color: #24313f; }");

    auto* root = new QVBoxLayout(this);
    root->setContentsMargins(20, 20, 20, 14);
    root->setSpacing(12);
    auto* top = new QHBoxLayout();
    top->setSpacing(22);
    auto* picture = new QLabel(this);
    picture->setObjectName("imgProduct");
    picture->setFixedSize(158, 158);
    picture->setPixmap(ProductPicture());
    top->addWidget(picture, 0, Qt::AlignTop);

    auto* right = new QVBoxLayout();
    right->setSpacing(6);
    auto* mark = new QLabel(this);
    mark->setObjectName("imgMaker");
    mark->setFixedSize(128, 40);
    mark->setPixmap(MakerMark());
    right->addWidget(mark, 0, Qt::AlignHCenter);
    auto* maker = new QLabel(Q(cMakerName), this);
    maker->setObjectName("lblMaker");
    QFont mf = maker->font();
    mf.setFamilies({"Microsoft JhengHei", "Noto Sans CJK TC", "Noto Sans"});
    mf.setPixelSize(24);
    mf.setBold(true);
    maker->setFont(mf);
    maker->setAlignment(Qt::AlignCenter);
    right->addWidget(maker);
    // Rich text whose link Qt opens through the desktop when clicked, with no handler here.
    urlKorvane = new QLabel(QString("<a href=\"%1\">%1</a>").arg(Q(cMakerSite)), this);
    urlKorvane->setObjectName("urlKorvane");
    urlKorvane->setOpenExternalLinks(true);
    urlKorvane->setAlignment(Qt::AlignCenter);
    right->addWidget(urlKorvane);
    auto* mail = new QLabel(Q("Email: ") + Q(cMakerSupport), this);
    mail->setObjectName("lblEmail");
    mail->setAlignment(Qt::AlignCenter);
    mail->setTextInteractionFlags(Qt::TextSelectableByMouse);
    right->addWidget(mail);
    right->addSpacing(14);
    ProductName = new QLabel(Q("Product Name: Tarnhold 2026"), this);
    ProductName->setObjectName("ProductName");
    right->addWidget(ProductName);
    lblFileVersion = new QLabel(this);
    lblFileVersion->setObjectName("lblFileVersion");
    right->addWidget(lblFileVersion);
    right->addStretch(1);
    top->addLayout(right, 1);
    root->addLayout(top);

    auto* line = new QFrame(this);
    line->setFrameShape(QFrame::HLine);
    line->setStyleSheet("color: #d5dde6;");
    root->addWidget(line);
    auto* bottom = new QHBoxLayout();
    bottom->addStretch(1);
    OKButton = new QPushButton(Q("OK"), this);
    OKButton->setObjectName("OKButton");
    OKButton->setDefault(true);
    OKButton->setMinimumWidth(96);
    bottom->addWidget(OKButton);
    root->addLayout(bottom);
    connect(OKButton, &QPushButton::clicked, this, &QDialog::accept);

    // /proc/self/exe is Linux's link to the running executable, so the version shown is that of
    // this program file.
    lblFileVersion->setText(Q("檔案版本: ") + QString::fromStdString(platform::FileVersionText("/proc/self/exe")));
    // Never smaller than 500 x 250: a hint of 470 x 260 gives 500 x 260. The size is fixed, so the
    // box cannot be resized.
    setFixedSize(sizeHint().expandedTo(QSize(500, 250)));
}

void ShowAboutBox(QWidget* Parent)
{
    // The box lives on the stack and is destroyed when the modal call returns, whatever the
    // result.
    TfrmAbout box(Parent);
    TfrmAbout::ShowModal()(box);
}
