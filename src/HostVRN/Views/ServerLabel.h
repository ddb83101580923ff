#pragma once

#include "Services/BackendClient.h"

#include <QString>

// The short server names of the pickers and the server button: "Dev", "Beta", "Live".
QString serverLabel(BackendClient::Server server);
