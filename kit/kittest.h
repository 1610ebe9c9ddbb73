// For tests only (library kit_testing): the Qt objects behind the kit's
// ids, and ways to reach the message boxes and the file dialog while they
// wait in their own loops.
//
//   kit_widget(id)        the widget an id names: the form's QMainWindow, a
//                         QLabel, the QLineEdit of a labelled field, a
//                         QPushButton, or the draw widget
//   kit_field_label(id)   the static QLabel of a labelled field
//   kit_main_window()     the first form made by wgini("FORM"), or nullptr
//   kit_client_area()     its client area: the parent of every widget, below
//                         the menu bar; widget rectangles count from here
//   kit_menu_action(t)    the menu action whose text without '&' is t
//                         ("Quit", "Help", "OK"), or nullptr
//   kit_show()            shows the main window as wgfin does, without
//                         running the event loop
//   kit_picture()         the draw widget's last finished picture (what it
//                         repaints from); a null image before the first plot
//   kit_message_box()     the innermost open message box (dwgmsg, help), or
//                         nullptr
//   kit_file_dialog()     the open file dialog (dwgfil), or nullptr
//   kit_on_dialog(f)      runs f once, as soon as a message box or the file
//                         dialog is open: call it right before the blocking
//                         dwgmsg/dwgfil or the click that opens one. Aborts
//                         the test process after 20 s without a dialog.
//   kit_reset()           destroys every widget and dialog, forgets ids and
//                         plot settings: the next wgini starts again at id 1
//
// Closing the main window ends the process with status 0 (fflush of every
// stdio stream, then _exit): test it in a child process, not in-process.
// The kit's own warnings go to stderr, each line starting "<<<< Warning: ".
#pragma once

#include <functional>

#include <QImage>

class QAction;
class QFileDialog;
class QLabel;
class QMainWindow;
class QMessageBox;
class QWidget;

QWidget *kit_widget(int id);
QLabel *kit_field_label(int id);
QMainWindow *kit_main_window();
QWidget *kit_client_area();
QAction *kit_menu_action(const char *text);
void kit_show();
QImage kit_picture();
QMessageBox *kit_message_box();
QFileDialog *kit_file_dialog();
void kit_on_dialog(std::function<void()> f);
void kit_reset();
