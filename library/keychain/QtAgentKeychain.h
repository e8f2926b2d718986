#pragma once

/// \file
/// Everything in QtAgent::Keychain, secrets in the system keychain: link QtAgent::Keychain to
/// use it.
#include <QtAgent/QtAgentGlobal.h>

#include <QtAgent/KeychainSecretStore.h>
