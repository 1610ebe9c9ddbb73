// The main window: built once after start-up, shown by wgfin.
#pragma once

extern const char helptext[];

void build_window(void);
