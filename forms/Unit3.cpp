// The help window and its text.
#include "forms/Unit3.h"

#include "core/EntityTable.h"
#include "forms/TextCodec.h"
#include "ui_Unit3.h"

// Builds the help dialog, whose text is part fixed lines and part a list made from the entity
// table. The constructor sets up the widgets and fills Memo1 once with HelpLines() joined by line
// feeds. HelpLines() is static and touches no widget, so the text can be had without opening a
// window.
TForm3::TForm3(QWidget* parent) : QDialog(parent), ui(new Ui::TForm3) {
    ui->setupUi(this);
    ui->Memo1->setPlainText(HelpLines().join('\n'));
}

// The Ui object is no child of the dialog, so it has to be deleted here. The widgets it points to
// belong to the dialog and go with it.
TForm3::~TForm3() { delete ui; }

QStringList TForm3::HelpLines() {
    QStringList lines = {
        "1998 by the Amperize authors",
        "amperize@example.org",
        "__________________",
        "This program is free. Its authors take no",
        "responsibility for any damage it may cause",
        "to your files or to your computer.",
        "__________________",
        "",
        "Amperize is a small tool that translates the",
        "HTML documents made by editors such as",
        "FrontPage into real HTML. Such editors save",
        QString::fromUtf8("special letters and signs (the Swedish å, ä, ö,"),
        QString::fromUtf8("the Spanish ñ and others) as characters and"),
        "not in standard HTML, where they are written",
        "as codes, like this:",
        "&aring; ",
        "&ntilde; etc...",
        "",
        "You can open several HTML files at once; their",
        "text is scanned and these characters replaced by their codes.",
        "",
        "You can also create a backup of the files before fixing them.",
        "",
        "The double quote (\") is not converted, because",
        "it is used in tags such as links:",
        "<a href=\"page.htm\">",
        "",
        "To edit such characters by hand, use any text",
        "editor that can save Windows-1252 (Latin-1) text,",
        "such as the one that came with your desktop.",
        "",
        "The characteres that will be substituted are:",
    };
    // The table's characters in its order, but for Š, š, ý and Ÿ, which the
    // help text leaves out.
    const QString indented = QString::fromUtf8("àåÅäÇ¢©éÉÊÌìµñõÖö");
    // Following the table keeps this list in step with it: a new entry appears in the help unless
    // skipped below.
    for (const auto& entry : amperize::EntityTable) {
        if (entry.byte == 0x8A || entry.byte == 0x9A || entry.byte == 0xFD || entry.byte == 0x9F) continue;
        const QString ch = amperize::decode1252(std::string(1, static_cast<char>(entry.byte)));
        // For example, é is in indented and becomes " é", while ÿ is not and stays "ÿ".
        if (entry.byte == 0xBC) lines << ch + "'";
        else if (entry.byte == 0xA1) lines << ch + " (Spanish exclamation)";
        else lines << (indented.contains(ch) ? " " + ch : ch);
    }
    return lines;
}
