# The page's screens, in the order their markup and scripts take in the served document: each is
# ui/screens/NAME.html. A new screen is a new file there and one line here.
set(DV_PAGE_SCREENS
  signin
  home
  shop
  user
  sub
  routeset
)
