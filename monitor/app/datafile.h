// The data file a run writes: its label in the window and the Change button.
#pragma once

int chopstr(char *str);
void first_savlabel(void);
void change_file(int id);
