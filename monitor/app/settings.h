// Duration and interval of a measurement run, read from the six fields.
#pragma once

void get_dur_int(void);
void count_points(void);
void refresh_dur_int(int id);
