// The plotting and widget kit: the DISLIN-style routines the program
// calls, over Qt 6 Widgets. Nothing of Qt shows through this header.
#pragma once

// Widgets
void swgpop(const char *copt);
void swgtit(const char *ctitle);
void swgwin(int nx, int ny, int nw, int nh);
int wgini(const char *ctype);
void swghlp(const char *cstr);
void swgjus(const char *ctype, const char *cclass);
void swgfnt(const char *cfnt, int nsize);
int wglab(int ip, const char *cstr);
int wgltxt(int ip, const char *clab, const char *cstr, int nwth);
int wgpbut(int ip, const char *clab);
void swgcbk(int id, void (*callbk)(int id));
int wgdraw(int ip);
void wgfin(void);
int gwgint(int id);
void dwgfil(const char *clab, char *cfil, const char *cmask);   // cfil: 256 bytes
void dwgmsg(const char *cstr);

// Plots
void setxid(int id, const char *copt);
void metafl(const char *cfmt);
void setfil(const char *cfil);
void winsiz(int nw, int nh);    // pixel size of a page written to a file; 779 x 467 unless set
void page(int nxp, int nyp);
void disini(void);
void pagfll(int nclr);
void disfin(void);
void axspos(int nxa, int nya);
void axslen(int nxl, int nyl);
void ticpos(const char *copt, const char *cax);
void labdig(int ndig, const char *cax);
void name(const char *cstr, const char *cax);
void graf(float xa, float xe, float xor_, float xstp, float ya, float ye, float yor, float ystp);
void color(const char *cname);
void curve(const float *xray, const float *yray, int n);
void endgrf(void);
void messag(const char *cstr, int nx, int ny);

// Past DISLIN: what a long run needs to keep the window answering.

// Dispatches the window's events for at most msec milliseconds, sleeping
// while none are pending; returns as soon as some were handled or the
// time is up. The caller checks its own flags and waits again.
void wgwait(int msec);

// A message box as dwgmsg, but it returns at once: the box stays until the
// user confirms it, while the caller goes on.
void dwgnote(const char *cstr);
