// Conditioning of a sample block and the power reading.
#pragma once

float compute_power(void);
void shift_phase(int n, float *a, int s);
float maxarr(const float *a, int count);
float minarr(const float *a, int count);
float mymax(float a, float b);
float mymin(float a, float b);
