# Deployment profile "local": everything on loopback, for development and tests.
# Mirror and server hosts are dotted IPv4 addresses without scheme or port.
set(KEST_MIRROR_RU_ADDRESS      "127.0.0.1")   # Russia mirror; also the game servers' host
set(KEST_MIRROR_NL_ADDRESS      "127.0.0.2")   # Netherlands mirror
set(KEST_DEFAULT_SERVER_ADDRESS "127.0.0.1")   # serverIp when nothing else applies

# Community links (defaults of the settings file) and the built-in shop page.
set(KEST_DISCORD_URL   "https://discord.example.invalid/kest-rust")
set(KEST_TELEGRAM_URL  "https://telegram.example.invalid/kest_rust")
set(KEST_VK_URL        "https://vk.example.invalid/kest_rust")
set(KEST_SHOP_URL      "https://shop.example.invalid/kest-rust")
set(KEST_SHOP_PAGE_URL "https://shop.example.invalid/kest-rust/store")

# Publisher keys: a throw-away minisign key pair made for this build folder at
# the first configure (<build>/publisher-key/, never committed). The tests and
# ./scripts/run sign their content with its secret key, so the local launcher
# checks signatures the way a community's build does.
kest_build_publisher_key(KEST_PUBLISHER_KEYS)
