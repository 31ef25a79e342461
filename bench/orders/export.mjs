// Writes a Shopify orders export (one row per line item, the order's own fields on its first
// row only, as Shopify writes it) of N orders to standard output, the same bytes for the same
// arguments:
//
//   node bench/orders/export.mjs [ORDERS]     (default 100000)
//
// Nine orders in ten are cash on delivery; every third order has a second line item; one
// pincode in eight returns orders far more often than the others, returns are tagged RTO; one
// order in forty is cancelled (half of those after shipping); one in fifty carries a note
// over two lines. The orders are placed over the year before 2026-09-01, so none of them is
// in the search's 90-day sales window.
const orders = Number(process.argv[2] ?? 100000);

let seed = 20270101;
const next = (n) => {
  seed = (Math.imul(seed, 1664525) + 1013904223) >>> 0;
  return (seed >>> 8) % n;
};

const header = [
  'Name', 'Email', 'Financial Status', 'Paid at', 'Fulfillment Status', 'Fulfilled at',
  'Accepts Marketing', 'Currency', 'Subtotal', 'Shipping', 'Taxes', 'Total', 'Discount Code',
  'Discount Amount', 'Shipping Method', 'Created at', 'Lineitem quantity', 'Lineitem name',
  'Lineitem price', 'Lineitem sku', 'Billing Name', 'Billing Phone', 'Shipping Name',
  'Shipping Address1', 'Shipping Address2', 'Shipping City', 'Shipping Zip', 'Shipping Province',
  'Shipping Country', 'Shipping Phone', 'Notes', 'Cancelled at', 'Payment Method', 'Id', 'Tags',
  'Phone',
];

const places = [
  ['Delhi', 'Delhi', 110001], ['Mumbai', 'Maharashtra', 400001], ['Bengaluru', 'Karnataka', 560001],
  ['Chennai', 'Tamil Nadu', 600001], ['Kolkata', 'West Bengal', 700001],
  ['Lucknow', 'Uttar Pradesh', 226001], ['Jaipur', 'Rajasthan', 302001],
  ['Patna', 'Bihar', 800001], ['Hyderabad', 'Telangana', 500001], ['Pune', 'Maharashtra', 411001],
];
const products = Array.from({ length: 400 }, (_, i) => [`Kurta style ${i + 1}`, `KRT-${1000 + i}`]);

const quote = (cell) => (/[",\n]/.test(cell) ? `"${cell.replaceAll('"', '""')}"` : cell);
const row = (cells) => header.map((name) => quote(String(cells[name] ?? ''))).join(',') + '\n';
const two = (n) => String(n).padStart(2, '0');
const shopTime = (seconds) => {
  const d = new Date((seconds + 19800) * 1000);
  return `${d.getUTCFullYear()}-${two(d.getUTCMonth() + 1)}-${two(d.getUTCDate())} ` +
    `${two(d.getUTCHours())}:${two(d.getUTCMinutes())}:${two(d.getUTCSeconds())} +0530`;
};

const start = Date.UTC(2025, 8, 1) / 1000;
const span = 365 * 86400;
const chunks = [];
let pending = '';
const flush = () => {
  chunks.push(pending);
  pending = '';
  if (chunks.length >= 64) process.stdout.write(chunks.splice(0).join(''));
};
pending += header.join(',') + '\n';
for (let i = 0; i < orders; ++i) {
  const created = start + Math.floor((i * span) / orders) + next(3600);
  const [city, province, firstPin] = places[next(places.length)];
  const pincode = firstPin + next(90);
  const risky = pincode % 8 === 0;
  const cod = next(10) < 9;
  const customer = next(Math.max(1, Math.floor(orders * 0.6)));
  const cancelled = next(40) === 0;
  const cancelledAfterShipping = cancelled && next(2) === 0;
  const fulfilled = !cancelled || cancelledAfterShipping;
  const returned = cod && fulfilled && !cancelled && next(100) < (risky ? 45 : 12);
  const [title, sku] = products[next(products.length)];
  const price = 299 + next(2500);
  const quantity = 1 + (next(5) === 0 ? 1 : 0);
  const second = i % 3 === 0 ? products[next(products.length)] : null;
  const secondPrice = second ? 199 + next(900) : 0;
  const subtotal = price * quantity + secondPrice;
  const discount = next(5) === 0 ? Math.round(subtotal * 0.1) : 0;
  const shipping = subtotal > 999 ? 0 : 49;
  const total = subtotal - discount + shipping;
  const phone = next(20) === 0 ? '' : `+91 9${String(100000000 + customer * 7919 % 900000000).padStart(9, '0')}`;
  const name = `Customer ${customer}`;
  pending += row({
    Name: `#${1001 + i}`,
    Email: `customer${customer}@example.com`,
    'Financial Status': cod ? 'pending' : 'paid',
    'Paid at': cod ? '' : shopTime(created),
    'Fulfillment Status': fulfilled ? 'fulfilled' : 'unfulfilled',
    'Fulfilled at': fulfilled ? shopTime(created + 86400) : '',
    'Accepts Marketing': next(2) ? 'yes' : 'no',
    Currency: 'INR',
    Subtotal: `${subtotal}.00`,
    Shipping: `${shipping}.00`,
    Taxes: `${(subtotal * 0.05).toFixed(2)}`,
    Total: `${total}.00`,
    'Discount Code': discount ? 'WELCOME10' : '',
    'Discount Amount': `${discount}.00`,
    'Shipping Method': 'Standard',
    'Created at': shopTime(created),
    'Lineitem quantity': quantity,
    'Lineitem name': title,
    'Lineitem price': `${price}.00`,
    'Lineitem sku': sku,
    'Billing Name': name,
    'Billing Phone': phone,
    'Shipping Name': name,
    'Shipping Address1': `${1 + next(300)}, Gali ${1 + next(40)}, Sector ${1 + next(60)}`,
    'Shipping Address2': next(3) ? `Near ${['temple', 'market', 'school'][next(3)]}` : '',
    'Shipping City': city,
    'Shipping Zip': pincode,
    'Shipping Province': province,
    'Shipping Country': 'IN',
    'Shipping Phone': phone,
    Notes: next(50) === 0 ? 'Call before coming\nGate code 12' : '',
    'Cancelled at': cancelled ? shopTime(created + 2 * 86400) : '',
    'Payment Method': cod ? 'Cash on Delivery (COD)' : 'Razorpay Secure (UPI, Cards, Wallets, NetBanking)',
    Id: 5100000000000 + i,
    Tags: returned ? 'RTO, courier' : '',
    Phone: phone,
  });
  if (second) {
    pending += row({
      Name: `#${1001 + i}`,
      Email: `customer${customer}@example.com`,
      'Lineitem quantity': 1,
      'Lineitem name': second[0],
      'Lineitem price': `${secondPrice}.00`,
      'Lineitem sku': second[1],
    });
  }
  if (pending.length > 1 << 16) flush();
}
flush();
process.stdout.write(chunks.join(''));
