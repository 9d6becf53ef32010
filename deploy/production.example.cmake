# Deployment profile template. Copy to deploy/production.cmake (ignored by git),
# fill in the community's real values and configure with
# -DKEST_DEPLOY_PROFILE=production; or keep the copy anywhere else (beside the
# publisher key) and give its path: -DKEST_DEPLOY_PROFILE=/path/to/production.cmake.
#
# Mirror hosts are numeric IPv4 addresses (no scheme, no port): the Russia
# mirror serves on http:9080; the Netherlands mirror on http:9080, http:80,
# http:443 and https:443 (tried in that order; docs/publishing.md). The game
# servers (query ports 35001 and 35011) run on the Russia mirror's host.
set(KEST_MIRROR_RU_ADDRESS      "203.0.113.10")  # fill in
set(KEST_MIRROR_NL_ADDRESS      "198.51.100.20") # fill in
set(KEST_DEFAULT_SERVER_ADDRESS "203.0.113.10")  # usually the Russia mirror

set(KEST_DISCORD_URL   "https://discord.gg/your-invite")
set(KEST_TELEGRAM_URL  "https://t.me/your-channel")
set(KEST_VK_URL        "https://vk.com/your-page")
set(KEST_SHOP_URL      "https://your-shop.example/")      # default of the Shop button
set(KEST_SHOP_PAGE_URL "https://your-shop.example/store") # used when the setting is empty

# Publisher keys: the minisign public keys whose signatures the launcher accepts
# on the manifest, the configuration and its own builds (the second line of the
# .pub file that `minisign -G` wrote). One key; two while a key is rotated (old
# and new, for one release). The secret key never goes into this repository: see
# docs/publishing.md. An empty list turns signature checks off.
set(KEST_PUBLISHER_KEYS
  "RWQ...replace-with-your-public-key...")
# set(KEST_PUBLISHER_KEYS "RWQ...current key..." "RWQ...next key...")

# Releases (scripts/release): the RFC 3161 timestamp server of the certification
# authority that issued the code signing certificate. The timestamp keeps the
# Authenticode signature valid after the certificate expires.
set(KEST_TIMESTAMP_URL "http://timestamp.example-ca.invalid/rfc3161")  # fill in
# Optional: where the PKCS#12 certificate and the file holding its password are
# kept (relative paths from this file's folder). Both may be given instead by
# KEST_CODESIGN_PKCS12 and KEST_CODESIGN_PASSWORD or KEST_CODESIGN_PASSWORD_FILE
# in the environment. Never put the password itself here.
# set(KEST_CODESIGN_PKCS12 "kest-codesign.p12")
# set(KEST_CODESIGN_PASSWORD_FILE "kest-codesign.password")
