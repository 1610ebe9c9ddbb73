// The measurement run: START and ABORT.
#pragma once

void take_data(int id);
void abortit(int id);
