// The rest of the administration: security, system, API tokens, audit log, other installations,
// configuration transfer and mail.
export { Audit } from '../screens/admin/Audit';
export { Security } from '../screens/admin/Security';
export { SystemScreen } from '../screens/admin/System';
export { Tokens } from '../screens/admin/Tokens';
export { Connections } from '../screens/connections/Connections';
export { Mail } from '../screens/mail/Mail';
export { Transfer } from '../screens/transfer/Transfer';
