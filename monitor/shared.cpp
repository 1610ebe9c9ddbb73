#include "shared.h"

int manual = 0;
int revcnt = 0;
int vol = 0;
float vfact = 0.0f;
float curfact = 0.0f;
int pshift = 0;
char defsavfil[256] = "";
char savfil[256] = "";

float ch1[npts3c];
float ch2[npts3c];
float t[npts3c];

int duration = 0;
int interval = 0;
int ndata = 0;
float timefact = 1.0f;
char timelabel[4] = "s";

int iabort = 0;

int imain = 0, idh = 0, idm = 0, ids = 0, iinth = 0, iintm = 0, iints = 0;
int labelpos = 420;

char voltxt[128] = "";
char vfacttxt[128] = "";
char curfacttxt[128] = "";
char pshifttxt[128] = "";
const char savprefix[] = "Data will be saved in file ";
