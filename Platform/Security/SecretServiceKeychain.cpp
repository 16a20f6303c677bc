#include "Platform/Security/SecretServiceKeychain.h"

#include <libsecret/secret.h>
#include <sodium.h>

namespace corvane::platform {

namespace {

const SecretSchema* schema() {
    static const SecretSchema generic = {
        "app.corvaneconsole.GenericPassword",
        SECRET_SCHEMA_NONE,
        {
            {"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
            {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
            {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
        },
        0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
    };
    return &generic;
}

// A locked collection or a dismissed unlock prompt is the keychain refusing to be asked now;
// the rest (no service, a broken item) is its error.
KeychainStatus statusOf(GError* error) {
    KeychainStatus status = KeychainStatus::failed;
    if (error && ((error->domain == SECRET_ERROR && error->code == SECRET_ERROR_IS_LOCKED) ||
                  g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED)))
        status = KeychainStatus::interactionNotAllowed;
    g_clear_error(&error);
    return status;
}

}  // namespace

std::unique_ptr<SecretServiceKeychain> SecretServiceKeychain::connect() {
    GError* error = nullptr;
    // Opening a session asks the service itself, not only the bus, whether it is there.
    SecretService* service = secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, nullptr, &error);
    if (!service) {
        g_clear_error(&error);
        return nullptr;
    }
    g_object_unref(service);  // libsecret keeps the shared service for the calls below
    return std::unique_ptr<SecretServiceKeychain>(new SecretServiceKeychain());
}

KeychainRead SecretServiceKeychain::read(const std::string& service, const std::string& account) {
    GError* error = nullptr;
    SecretValue* value = secret_password_lookup_binary_sync(schema(), nullptr, &error, "service", service.c_str(),
                                                             "account", account.c_str(), nullptr);
    if (!value) {
        if (error) return {statusOf(error), {}};
        return {KeychainStatus::itemNotFound, {}};
    }
    gsize length = 0;
    const gchar* bytes = secret_value_get(value, &length);
    KeychainRead found{KeychainStatus::success, Bytes(bytes, bytes + length)};
    secret_value_unref(value);  // its memory is libsecret's own, wiped when freed
    return found;
}

KeychainStatus SecretServiceKeychain::store(const std::string& service, const std::string& account,
                                            const Bytes& data) {
    SecretValue* value = secret_value_new(reinterpret_cast<const gchar*>(data.data()), static_cast<gssize>(data.size()),
                                          "application/octet-stream");
    const std::string label = service + " (" + account + ")";
    GError* error = nullptr;
    // Storing under the same attributes replaces the item's data.
    gboolean stored = secret_password_store_binary_sync(schema(), SECRET_COLLECTION_DEFAULT, label.c_str(), value,
                                                        nullptr, &error, "service", service.c_str(), "account",
                                                        account.c_str(), nullptr);
    secret_value_unref(value);
    return stored ? KeychainStatus::success : statusOf(error);
}

KeychainStatus SecretServiceKeychain::add(const std::string& service, const std::string& account, const Bytes& data,
                                          const KeychainAttributes&) {
    // The Secret Service has no accessibility classes: the default collection is unlocked with
    // the login and stays on this machine, which is what every item here asks for.
    std::lock_guard lock(mutex_);
    KeychainRead existing = read(service, account);
    if (existing.status == KeychainStatus::success) {
        sodium_memzero(existing.data.data(), existing.data.size());
        return KeychainStatus::duplicateItem;
    }
    if (existing.status != KeychainStatus::itemNotFound) return existing.status;
    return store(service, account, data);
}

KeychainStatus SecretServiceKeychain::update(const std::string& service, const std::string& account, const Bytes& data) {
    std::lock_guard lock(mutex_);
    KeychainRead existing = read(service, account);
    if (existing.status != KeychainStatus::success) return existing.status;
    sodium_memzero(existing.data.data(), existing.data.size());
    return store(service, account, data);
}

KeychainStatus SecretServiceKeychain::remove(const std::string& service, const std::string& account) {
    std::lock_guard lock(mutex_);
    GError* error = nullptr;
    gboolean removed = secret_password_clear_sync(schema(), nullptr, &error, "service", service.c_str(), "account",
                                                  account.c_str(), nullptr);
    if (error) return statusOf(error);
    return removed ? KeychainStatus::success : KeychainStatus::itemNotFound;
}

}  // namespace corvane::platform
