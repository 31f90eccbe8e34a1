#pragma once

// Layouts of the preferences dialog: its frame and its seventeen pages.
// Each page builder fills a page panel of the dialog; the dialog binds the
// controls to the preference items by their identifiers.

#include "gui/layouts/LayoutBuilder.h"

// The frame: the page list beside the page area, OK and Cancel.
wxSizer* LayoutPrefsDialog(wxWindow* parent, bool fit = false, bool setSizer = true);

wxSizer* LayoutPrefsGeneral(wxWindow* parent, bool fit, bool setSizer);
wxSizer* LayoutPrefsConnection(wxWindow* parent, bool fit, bool setSizer);
wxSizer* LayoutPrefsServers(wxWindow* parent, bool fit, bool setSizer);
wxSizer* LayoutPrefsFiles(wxWindow* parent, bool fit, bool setSizer);
wxSizer* LayoutPrefsDirectories(wxWindow* parent, bool fit, bool setSizer);
wxSizer* LayoutPrefsStatistics(wxWindow* parent, bool fit, bool setSizer);
wxSizer* LayoutPrefsCoreTweaks(wxWindow* parent, bool fit, bool setSizer);
// Fills both "Interface" and "Gui Tweaks".
wxSizer* LayoutPrefsInterface(wxWindow* parent, bool fit, bool setSizer);
wxSizer* LayoutPrefsRemoteControls(wxWindow* parent, bool fit, bool setSizer);
wxSizer* LayoutPrefsSecurity(wxWindow* parent, bool fit, bool setSizer);
wxSizer* LayoutPrefsOnlineSignature(wxWindow* parent, bool fit, bool setSizer);
wxSizer* LayoutPrefsFilters(wxWindow* parent, bool fit, bool setSizer);
wxSizer* LayoutPrefsDebugging(wxWindow* parent, bool fit, bool setSizer);
wxSizer* LayoutPrefsEvents(wxWindow* parent, bool fit, bool setSizer);
wxSizer* LayoutPrefsSourcesDropping(wxWindow* parent, bool fit, bool setSizer);
wxSizer* LayoutPrefsI2PConnection(wxWindow* parent, bool fit, bool setSizer);

// Written by LayoutPrefsDialog: the two-column grid holding the page list
// and the page shown.
extern wxSizer* g_prefsPageSizer;
// Written by LayoutPrefsEvents: its top sizer, to which the dialog adds one
// group per user event.
extern wxSizer* g_eventsPageSizer;

// Control identifiers of the preferences dialog and its pages.
enum {
	// "General"
	IDP_NICK = 10117,
	IDP_LANGUAGE = 10118,
	IDP_NEWVERSION = 10119,
	IDP_PERUSERCONFIG = 10120,
	IDP_STARTMINIMIZED = 10121,
	IDP_CONFIRMEXIT = 10122,
	IDP_HIDEONCLOSE = 10123,
	IDP_ENABLETRAYICON = 10124,
	IDP_MINTOTRAY = 10125,
	IDP_TOOLTIPDELAY = 10126,
	IDP_BROWSER = 10127,
	IDP_SELBROWSER = 10128,
	IDP_BROWSERTABS = 10129,
	IDP_VIDEOPLAYER = 10130,
	IDP_SELVIDEOPLAYER = 10131,
	IDP_PREVIEWNOTE = 10132,
	// "Connection"
	IDP_MAXDOWN = 10133,
	IDP_MAXUP = 10134,
	IDP_SLOTALLOC = 10135,
	IDP_UPNP = 10136,
	IDP_UPNPPORTLABEL = 10137,
	IDP_UPNPPORT = 10138,
	IDP_MAXSOURCES = 10139,
	IDP_MAXCONNECTIONS = 10140,
	IDP_NETWORKED2K = 10141,
	IDP_NETWORKKAD = 10142,
	IDP_AUTOCONNECT = 10143,
	IDP_RECONNECT = 10144,
	// "Servers"
	IDP_REMOVEDEAD = 10145,
	IDP_DEADRETRIES = 10146,
	IDP_AUTOSERVERLIST = 10147,
	IDP_EDITSERVERURLS = 10148,
	IDP_UPDATEFROMSERVER = 10149,
	IDP_UPDATEFROMCLIENT = 10150,
	IDP_SCORESYSTEM = 10151,
	IDP_SMARTIDCHECK = 10152,
	IDP_SAFECONNECT = 10153,
	IDP_STATICONLY = 10154,
	IDP_MANUALHIGHPRIO = 10155,
	// "Files"
	IDP_ICH = 10156,
	IDP_AICHTRUST = 10157,
	IDP_ADDPAUSED = 10158,
	IDP_DAP = 10159,
	IDP_PREVIEWPRIO = 10160,
	IDP_FULLCHUNKS = 10161,
	IDP_STARTNEXT = 10162,
	IDP_STARTNEXTSAMECAT = 10163,
	IDP_STARTNEXTALPHA = 10164,
	IDP_FULLALLOCATE = 10165,
	IDP_CHECKDISKSPACE = 10166,
	IDP_MINDISKSPACE = 10167,
	IDP_SRCSEEDS = 10168,
	IDP_UAP = 10169,
	// "Directories"
	IDP_INCOMINGDIR = 10170,
	IDP_SELINCOMINGDIR = 10171,
	IDP_TEMPDIR = 10172,
	IDP_SELTEMPDIR = 10173,
	IDP_SHARETREE = 10174,
	IDP_SHAREHIDDEN = 10175,
	// "Statistics"
	IDP_GRAPHDELAYLABEL = 10176,
	IDP_GRAPHDELAY = 10177,
	IDP_AVERAGELABEL = 10178,
	IDP_AVERAGE = 10179,
	IDP_CONNSCALELABEL = 10180,
	IDP_CONNSCALE = 10181,
	IDP_COLOURCHOICE = 10182,
	IDP_COLOURBUTTON = 10183,
	IDP_TREEDELAYLABEL = 10184,
	IDP_TREEDELAY = 10185,
	IDP_CLIENTVERSIONS = 10186,
	IDP_DOWNLOADCAP = 10187,
	IDP_UPLOADCAP = 10188,
	// "Core Tweaks"
	IDP_COREWARNING = 10189,
	IDP_MAXCON5SEC = 10190,
	IDP_FILEBUFFERLABEL = 10191,
	IDP_FILEBUFFER = 10192,
	IDP_QUEUESIZELABEL = 10193,
	IDP_QUEUESIZE = 10194,
	IDP_KEEPALIVELABEL = 10195,
	IDP_KEEPALIVE = 10196,
	IDP_TWEAKSLINE = 10197,
	IDP_DECORLABEL = 10198,
	IDP_KEEPKADCONTACTS = 10199,
	IDP_WRITESELFNODE = 10200,
	IDP_PREVENTSLEEP = 10201,
	IDP_I2PCLIENTNAME = 10202,
	// "Interface" and "Gui Tweaks"
	IDP_SKIN = 10203,
	IDP_FASTLINKS = 10204,
	IDP_CATTABINFO = 10205,
	IDP_VERSIONONTITLE = 10206,
	IDP_RATESONTITLE = 10207,
	IDP_RATESBEFORE = 10208,
	IDP_RATESAFTER = 10209,
	IDP_SHOWOVERHEAD = 10210,
	IDP_VERTICALTOOLBAR = 10211,
	IDP_SHOWPERCENT = 10212,
	IDP_SHOWPROGRESSBAR = 10213,
	IDP_3DDEPTH = 10214,
	IDP_AUTOSORT = 10215,
	// "Remote Controls"
	IDP_ECACCEPT = 10216,
	IDP_ECADDRESS = 10217,
	IDP_ECPORT = 10218,
	IDP_ECUPNP = 10219,
	IDP_ECPASSWORD = 10220,
	IDP_WEBENABLED = 10221,
	IDP_WEBTEMPLATE = 10222,
	IDP_WEBPASSWORD = 10223,
	IDP_WEBLOWUSER = 10224,
	IDP_WEBPASSWORDLOW = 10225,
	IDP_WEBPORT = 10226,
	IDP_WEBUPNP = 10227,
	IDP_WEBUPNPPORTLABEL = 10228,
	IDP_WEBUPNPPORT = 10229,
	IDP_WEBREFRESH = 10230,
	IDP_WEBGZIP = 10231,
	// The frame
	IDP_PAGELIST = 10232,
	IDP_OK = 10233,
	IDP_CANCEL = 10234,
	// "Security"
	IDP_OBFUSCATIONSUPPORT = 10263,
	IDP_OBFUSCATIONOUTGOING = 10264,
	IDP_OBFUSCATIONONLY = 10265,
	IDP_SEESHARE = 10266,
	IDP_FILTERSERVERS = 10267,
	IDP_FILTERCLIENTS = 10268,
	IDP_IPFILTERRELOAD = 10269,
	IDP_IPFILTERURL = 10270,
	IDP_IPFILTERUPDATE = 10271,
	IDP_IPFILTERAUTOLOAD = 10272,
	IDP_FILTERLEVEL = 10273,
	IDP_PARANOID = 10274,
	IDP_SECIDENT = 10275,
	// "Online Signature"
	IDP_ONLINESIG = 10276,
	IDP_ONLINESIGUPDATE = 10277,
	IDP_ONLINESIGDIR = 10278,
	IDP_SELONLINESIGDIR = 10279,
	// "Filters"
	IDP_FILTERMESSAGES = 10280,
	IDP_FILTERALLMESSAGES = 10281,
	IDP_FILTERNONFRIENDS = 10282,
	IDP_FILTERUNKNOWN = 10283,
	IDP_FILTERWORDS = 10284,
	IDP_MESSAGEWORDS = 10285,
	IDP_MESSAGESINLOG = 10286,
	IDP_FILTERCOMMENTS = 10287,
	IDP_COMMENTWORDS = 10288,
	// "Debugging"
	IDP_VERBOSEDEBUG = 10302,
	IDP_DEBUGCATEGORIES = 10303,
	// "Events"
	IDP_EVENTLIST = 10313,
	// "Sources Dropping" (the title picture's id is shared with other pages)
	IDP_PAGEBITMAP = 10314,
	IDP_NNSHANDLING = 10315,
	IDP_AUTODROPFULLQUEUE = 10316,
	IDP_AUTODROPHIGHQUEUE = 10317,
	IDP_HIGHQUEUEVALUE = 10318,
	IDP_AUTODROPTIMER = 10319,
	// "I2P Connection"
	IDP_I2PINTERNAL = 10320,
	IDP_I2PROUTERIP = 10321,
	IDP_I2PPROXYPORT = 10322,
	IDP_I2PSAMPORT = 10323,
	IDP_I2PUSEDYNIP = 10324,
	IDP_I2PDYNIP = 10325,
	IDP_I2PTCPPORT = 10326,
	IDP_I2PUDPPORT = 10327,
	IDP_I2PINBANDWIDTH = 10328,
	IDP_I2POUTBANDWIDTH = 10329,
	IDP_I2PSHARE = 10330,
	IDP_I2PINBURST = 10331,
	IDP_I2POUTBURST = 10332,
	IDP_I2PINHOPS = 10333,
	IDP_I2POUTHOPS = 10334,
	IDP_I2PUDPTUNNELSLABEL = 10335,
	IDP_I2PUDPTUNNELS = 10336,
	IDP_I2PTCPTUNNELS = 10337,
	// The user-event controls the dialog adds: 11500 + 5 x row + 1 to 4.
	IDP_USEREVENTS = 11500
};
