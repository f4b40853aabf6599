// A text window for the X11 hot-key tests: shows its first argument in an editor, writes the text
// to the file named by the second whenever it changes, and its window id to "<file>.id" once shown.
#include <QApplication>
#include <QFile>
#include <QPlainTextEdit>
#include <QTimer>

namespace {

void writeFile(const QString& path, const QByteArray& bytes)
{
    QFile file(path + QStringLiteral(".tmp"));
    if (!file.open(QIODevice::WriteOnly))
        return;
    file.write(bytes);
    file.close();
    QFile::remove(path);
    file.rename(path);
}

} // namespace

int main(int argc, char** argv)
{
    QApplication app(argc, argv);
    if (argc < 4)
        return 2;
    const QString out = QString::fromLocal8Bit(argv[2]);
    QPlainTextEdit edit;
    edit.setWindowTitle(QString::fromLocal8Bit(argv[3]));
    edit.setPlainText(QString::fromLocal8Bit(argv[1]));
    edit.resize(300, 120);
    QObject::connect(&edit, &QPlainTextEdit::textChanged, &edit, [&] { writeFile(out, edit.toPlainText().toUtf8()); });
    writeFile(out, edit.toPlainText().toUtf8());
    edit.show();
    QTimer::singleShot(200, &edit, [&] { writeFile(out + QStringLiteral(".id"), QByteArray::number(edit.winId())); });
    return app.exec();
}
