// The person's own account: profile, language, password, two-factor, recovery codes, passkeys.
export { Account } from '../screens/Account';
