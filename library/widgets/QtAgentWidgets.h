#pragma once

// Everything in QtAgent::Widgets, and the core it builds on.
#include <QtAgent/QtAgent.h>
