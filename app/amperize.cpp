// amperize: the window program.
#include "forms/Unit1.h"
#include "forms/Unit2.h"
#include "forms/Unit3.h"

#include <QApplication>

int main(int argc, char* argv[]) {
    QApplication app(argc, argv);
    InitApplication();

    // Created in this order and alive until the end; the first is the main window.
    TForm1 form1;
    TForm2 form2;
    TForm3 form3(&form1);
    form1.SetWindows(&form2, &form3);
    form1.show();
    return app.exec();
}
